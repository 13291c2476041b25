// Signing into a connection broker from its sign-in page, shown in a web
// view: the broker credentials go into the page's sign-in form through page
// scripts. Called once the sign-in page has finished loading, so the
// scripts run in that page and not in the one being left.
#pragma once

#include <string>

class ClientWebView;

// Fills the form and submits it, unless these credentials were submitted
// automatically before and no sign-in has succeeded since: then the form is
// only filled, and submitting is left to the user.
void signIntoBroker(ClientWebView* view, const std::string& user, const std::string& password);
// Fills the Leostream form; submit clicks its submit element as well.
void signIntoBrokerLeostream(ClientWebView* view, const std::string& user, const std::string& password,
                             bool submit = true);
// The broker's main page arrived: the credentials worked, and a later
// sign-in page may be submitted automatically again.
void brokerSignInSucceeded();
