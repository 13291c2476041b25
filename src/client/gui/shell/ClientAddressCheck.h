// What answers at an address the user typed: the workstation server's own
// page, a connection broker, or nothing usable. Fetching blocks for up to
// the download time-outs, so the connect dialog runs the check on a thread
// of its own and only applies the result on the GUI thread; the check
// itself touches no session state.
#pragma once

#include "client/gui/shell/ClientPageDownloader.h"

#include <string>

struct AddressCheckResult {
    enum Kind {
        Unreachable, // the page could not be fetched
        Server,      // the page carries the server page marker
        Broker,      // the broker probe on the page's host answered
        Neither,
        Cancelled
    };
    Kind kind = Unreachable;
    // Where the page's redirects ended (normalised); empty when unreachable.
    std::string finalAddress;
};

// Fetches the address and decides. The broker probe goes to the host where
// the page's redirects ended, which is where the web view will land.
// Cancelling limits.canceller ends it early with Cancelled.
AddressCheckResult checkAddress(const std::string& address, const DownloadLimits& limits);
