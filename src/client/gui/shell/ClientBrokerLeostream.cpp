/*
 * Recognises the Leostream broker's sign-in, sign-out and main pages by host and path, and builds
 * the scripts that fill in its sign-in form and, on request, submit it. Four broker settings give
 * the form's field names, the submit element and whether elements are looked up by name. They are
 * registered on the first call for scripts.
 */
#include "client/gui/shell/ClientBrokerLeostream.h"

#include "client/gui/shell/ClientFormScripts.h"
#include "client/gui/shell/ClientServerRecognition.h"
#include "common/config/ZulBaseConfig.h"
#include "common/core/ZulCompToken.h"

#include <QUrlQuery>

zul::ConfigStringValue s_leoBrokerFieldUserName("Client.Broker.Leostream.UserNameField", "user", {}, 1,
                                                zul::ZUL_COMP_BROKER);
zul::ConfigStringValue s_leoBrokerFieldPassword("Client.Broker.Leostream.PasswordNameField", "password", {},
                                                1, zul::ZUL_COMP_BROKER);
zul::ConfigStringValue s_leoBrokerElementSubmit("Client.Broker.Leostream.SubmitName", "submit", {}, 1,
                                                zul::ZUL_COMP_BROKER);
zul::ConfigBoolValue s_leoBrokerUseGetByName("Client.Broker.Leostream.UseGetByName", true, 1,
                                             zul::ZUL_COMP_BROKER);

namespace {

// Main thread only, like every sign-in.
bool s_leoBrokerVarsRegistered = false;

bool pathContains(const QUrl& url, const char* word) {
    return url.path(QUrl::FullyDecoded).contains(QLatin1String(word), Qt::CaseSensitive);
}

} // namespace

void registerVars() {
    zul::ensureRegistered(s_leoBrokerFieldUserName);
    zul::ensureRegistered(s_leoBrokerFieldPassword);
    zul::ensureRegistered(s_leoBrokerElementSubmit);
    zul::ensureRegistered(s_leoBrokerUseGetByName);
    s_leoBrokerVarsRegistered = true;
}

bool leostreamVarsRegistered() {
    return s_leoBrokerVarsRegistered;
}

// Only the broker host's root path counts as sign-in; a root address carrying an "r" query item
// does not.
bool isBrokerSignInLeostream(const QUrl& url) {
    if (!isBrokerHost(url)) {
        return false;
    }
    if (QUrlQuery(url).hasQueryItem("r")) {
        return false;
    }
    const QString path = url.path(QUrl::FullyDecoded);
    return path.isEmpty() || path == "/";
}

bool isBrokerSignOutLeostream(const QUrl& url) {
    // Both tests look for a substring of the decoded path, case-sensitively, so any path
    // containing the word matches.
    return isBrokerHost(url) && pathContains(url, "logout");
}

bool isBrokerMainPageLeostream(const QUrl& url) {
    return isBrokerHost(url) && pathContains(url, "server.pl");
}

std::vector<std::string> leostreamSignInScripts(const std::string& user, const std::string& password,
                                                bool submit) {
    // The settings are registered here on first use, so they are registered before their values
    // are read below.
    if (!s_leoBrokerVarsRegistered) {
        registerVars();
    }
    const bool byName = s_leoBrokerUseGetByName.get();
    const std::string userField = s_leoBrokerFieldUserName.get();
    const std::string passwordField = s_leoBrokerFieldPassword.get();
    const std::string submitElement = s_leoBrokerElementSubmit.get();
    std::vector<std::string> scripts;
    // Each fill script gets its field, its value and the name of the element that follows it: user
    // then password, password then submit.
    scripts.push_back(formValueScript(byName, userField, user, passwordField));
    scripts.push_back(formValueScript(byName, passwordField, password, submitElement));
    // Without submit, only the two fill scripts are returned.
    if (submit) {
        scripts.push_back(formSubmitScript(byName, submitElement));
    }
    return scripts;
}
