/*
 * Sorts an address into one of four kinds after fetching it once: cancelled or unreachable when
 * the fetch fails, server when the page carries the server marker, broker when the broker probe on
 * the final address answers, and otherwise neither or cancelled.
 */
#include "client/gui/shell/ClientAddressCheck.h"

#include "client/gui/shell/ClientServerRecognition.h"
#include "common/core/ZulLogger.h"

namespace {

bool isCancelled(const DownloadLimits& limits) {
    return limits.canceller != nullptr && limits.canceller->cancelled();
}

} // namespace

AddressCheckResult checkAddress(const std::string& address, const DownloadLimits& limits) {
    AddressCheckResult result;
    std::string body;
    std::string finalAddress;
    if (!urlAccessible(address, body, limits, finalAddress)) {
        // A failed fetch counts as Cancelled only if the canceller has fired; any other failure is
        // Unreachable.
        result.kind = isCancelled(limits) ? AddressCheckResult::Cancelled : AddressCheckResult::Unreachable;
        return result;
    }
    result.finalAddress = finalAddress;
    // The body is in hand: nothing is fetched again unless it is empty.
    if (!body.empty() && isServerURL(finalAddress, body)) {
        result.kind = AddressCheckResult::Server;
        return result;
    }
    ZUL_DEBUG("URL is not a Orvale server URL");
    if (isBrokerURL(finalAddress, body, limits)) {
        result.kind = AddressCheckResult::Broker;
        return result;
    }
    // The broker probe can also stop on cancellation, so the canceller is checked again before
    // reporting Neither.
    result.kind = isCancelled(limits) ? AddressCheckResult::Cancelled : AddressCheckResult::Neither;
    return result;
}
