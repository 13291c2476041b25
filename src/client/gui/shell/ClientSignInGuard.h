// At most one automatic submit of a sign-in form per set of credentials
// until a sign-in succeeds. A broker or server that answers a wrong
// password with its plain sign-in page would otherwise get the same wrong
// password again on every visit, until it locks the account. A later visit
// with the same credentials still fills the form and leaves submitting to
// the user; new credentials allow one more submit.
#pragma once

#include <QByteArray>

#include <set>
#include <string>

class AutoSignInGuard {
public:
    // True the first time for this pair since the last success; records it.
    bool allowSubmit(const std::string& user, const std::string& password);
    // A sign-in went through: every pair may be submitted once more.
    void succeeded();

private:
    // Digests, so that the guard keeps no further copy of a password.
    std::set<QByteArray> m_submitted;
};

// The process's guards (GUI thread only).
AutoSignInGuard& brokerAutoSignIn();
AutoSignInGuard& serverAutoSignIn();
