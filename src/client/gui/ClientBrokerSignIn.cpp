/*
 * Fills a broker's sign-in form in a web view by running the scripts that leostreamSignInScripts
 * builds. signIntoBroker asks the shared auto-sign-in guard whether these credentials may be
 * submitted, and brokerSignInSucceeded tells that guard a sign-in worked.
 */
#include "client/gui/ClientBrokerSignIn.h"

#include "client/gui/ClientWebView.h"
#include "client/gui/shell/ClientBrokerLeostream.h"
#include "client/gui/shell/ClientSignInGuard.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"

#include <QString>
#include <QWebEnginePage>

void signIntoBroker(ClientWebView* view, const std::string& user, const std::string& password) {
    const bool submit = brokerAutoSignIn().allowSubmit(user, password);
    signIntoBrokerLeostream(view, user, password, submit);
}

void signIntoBrokerLeostream(ClientWebView* view, const std::string& user, const std::string& password,
                             bool submit) {
    // Only the user name is logged; the password never is.
    zul::ZulLogger::debugTagged(zul::ZUL_COMP_BROKER | zul::ZUL_COMP_SMGNT | zul::ZUL_COMP_QTGUI,
                                "Setting broker user name to " + user);
    const std::vector<std::string> scripts = leostreamSignInScripts(user, password, submit);
    // The scripts are built first; nothing runs for a missing view or page, or a view shutting
    // down.
    if (view == nullptr || view->isShuttingDown() || view->page() == nullptr) {
        return;
    }
    // One after another, without waiting for their results: the engine runs
    // them in the order given.
    for (const std::string& script : scripts) {
        view->page()->runJavaScript(QString::fromStdString(script));
    }
}

void brokerSignInSucceeded() {
    brokerAutoSignIn().succeeded();
}
