/*
 * Hashes each credential pair with SHA-256 into a set, so allowSubmit admits a pair once until
 * succeeded() empties the set. The two guards are separate process-wide objects that are never
 * freed.
 */
#include "client/gui/shell/ClientSignInGuard.h"

#include <QCryptographicHash>

bool AutoSignInGuard::allowSubmit(const std::string& user, const std::string& password) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Lengths first, so that ("ab", "c") and ("a", "bc") differ.
    const std::string lengths = std::to_string(user.size()) + ":" + std::to_string(password.size()) + ":";
    hash.addData(lengths.data(), static_cast<int>(lengths.size()));
    hash.addData(user.data(), static_cast<int>(user.size()));
    hash.addData(password.data(), static_cast<int>(password.size()));
    // insert reports false for a digest already present, so a repeated pair is refused.
    return m_submitted.insert(hash.result()).second;
}

void AutoSignInGuard::succeeded() {
    m_submitted.clear();
}

AutoSignInGuard& brokerAutoSignIn() {
    static AutoSignInGuard* guard = new AutoSignInGuard;
    return *guard;
}

AutoSignInGuard& serverAutoSignIn() {
    static AutoSignInGuard* guard = new AutoSignInGuard;
    return *guard;
}
