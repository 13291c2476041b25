// A stand-in for the system's "xdg-open", first on PATH while the object
// lives: a small script that records its arguments, one call per line, in
// a file of the test, so a test sees what the client would have opened in
// the system browser, and nothing opens for real.
//
//   zultest::StandInXdgOpen browser;
//   ... the client hands a link to the browser ...
//   ASSERT_TRUE(browser.waitForCalls(1, 10s));
//   EXPECT_EQ(browser.calls()[0], "https://127.0.0.5:8443/plain.html");
#pragma once

#include "support/ProcessHelpers.h"

#include <chrono>
#include <string>
#include <vector>

namespace zultest {

class StandInXdgOpen {
public:
    // Writes the script and puts its directory first on PATH (for this
    // process and the children it starts afterwards).
    StandInXdgOpen();
    // PATH as it was.
    ~StandInXdgOpen();
    StandInXdgOpen(const StandInXdgOpen&) = delete;
    StandInXdgOpen& operator=(const StandInXdgOpen&) = delete;

    // The directory holding "xdg-open".
    const std::string& binDir() const { return m_binDir; }
    // Each call's arguments joined by single blanks, in call order.
    std::vector<std::string> calls() const;
    bool waitForCalls(size_t count, std::chrono::milliseconds deadline) const;

private:
    TempDir m_dir;
    std::string m_binDir;
    std::string m_record;
    std::string m_oldPath;
    bool m_hadPath = false;
};

} // namespace zultest
