#include "support/StandInXdgOpen.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace zultest {

StandInXdgOpen::StandInXdgOpen() {
    m_binDir = m_dir.makeDir("bin");
    m_record = m_dir.file("calls");
    const std::string script = m_binDir + "/xdg-open";
    {
        std::ofstream out(script);
        // The record file's name is written into the script: the client may
        // start it with an environment of its own. One line per call,
        // appended in one write.
        out << "#!/bin/sh\n"
               "printf '%s\\n' \"$*\" >> '"
            << m_record << "'\n";
        if (!out) {
            throw std::runtime_error("can't write " + script);
        }
    }
    ::chmod(script.c_str(), 0755);
    const char* path = std::getenv("PATH");
    m_hadPath = path != nullptr;
    m_oldPath = path != nullptr ? path : "";
    const std::string newPath = m_binDir + (m_oldPath.empty() ? "" : ":" + m_oldPath);
    ::setenv("PATH", newPath.c_str(), 1);
}

StandInXdgOpen::~StandInXdgOpen() {
    if (m_hadPath) {
        ::setenv("PATH", m_oldPath.c_str(), 1);
    } else {
        ::unsetenv("PATH");
    }
}

std::vector<std::string> StandInXdgOpen::calls() const {
    return splitLines(readFile(m_record));
}

bool StandInXdgOpen::waitForCalls(size_t count, std::chrono::milliseconds deadline) const {
    return waitUntil([&] { return calls().size() >= count; }, deadline);
}

} // namespace zultest
