// Leostream connection brokers: their settings, which of their pages is the
// sign-in page, the main page or a sign-out page, and the scripts that fill
// and submit their sign-in form with the broker credentials. The client
// relies only on paths, query items and form-element names; the broker's
// own working is its business.
#pragma once

#include "common/config/ConfigNumericValues.h"
#include "common/config/ConfigTextValues.h"

#include <QUrl>

#include <string>
#include <vector>

// Names (or ids) of the sign-in form's elements, and whether they are found
// by name (true) or by id. Registered with the configuration on the first
// sign-in, not at start-up.
extern zul::ConfigStringValue s_leoBrokerFieldUserName; // Client.Broker.Leostream.UserNameField
extern zul::ConfigStringValue s_leoBrokerFieldPassword; // Client.Broker.Leostream.PasswordNameField
extern zul::ConfigStringValue s_leoBrokerElementSubmit; // Client.Broker.Leostream.SubmitName
extern zul::ConfigBoolValue s_leoBrokerUseGetByName;    // Client.Broker.Leostream.UseGetByName

// Registers the four settings, each once.
void registerVars();
bool leostreamVarsRegistered();

// The broker's sign-in page: on the broker's host, the path "/" or empty,
// and no query item "r" (the broker's answer to a failed sign-in).
bool isBrokerSignInLeostream(const QUrl& url);
// On the broker's host with "logout" (case-sensitive) in the path.
bool isBrokerSignOutLeostream(const QUrl& url);
// On the broker's host with "server.pl" in the path.
bool isBrokerMainPageLeostream(const QUrl& url);

// The three scripts of a sign-in, in the order they run: the user name (the
// focus then moves to the password field), the password (the focus then
// moves to the submit element) and, with submit, the click on the submit
// element. Registers the settings first when needed.
std::vector<std::string> leostreamSignInScripts(const std::string& user, const std::string& password,
                                                bool submit);
