// An X server of the test's own (Xvfb, the display number chosen by the
// server itself), optionally with a small EWMH window manager (openbox) on
// it, for tests that need full screen and maximize to behave as on a
// desktop. Both are started without a shell and ended by pid with the
// object.
//
//     zultest::OwnXServer x(true);
//     ASSERT_TRUE(x.ok()) << x.error();
//     auto run = zultest::runProgram(self, {...}, {{"DISPLAY", x.display()}});
#pragma once

#include <sys/types.h>

#include <string>

namespace zultest {

class OwnXServer {
public:
    explicit OwnXServer(bool withWindowManager, const std::string& screen = "1920x1080x24");
    ~OwnXServer();
    OwnXServer(const OwnXServer&) = delete;
    OwnXServer& operator=(const OwnXServer&) = delete;

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    // ":<n>"
    const std::string& display() const { return m_display; }

private:
    pid_t m_xvfb = -1;
    pid_t m_windowManager = -1;
    std::string m_display;
    std::string m_error;
};

} // namespace zultest
