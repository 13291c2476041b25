// A configuration for tests, built like the client's: a layered
// configuration with the system layer, a writeable map layer that is
// searched first, and XML files written to a temporary directory and loaded
// at the default priority (a file loaded later wins). While installed, its
// configuration object is the process's (zul::ZulBaseConfig::m_baseConfig).
//
// Typical use:
//   zultest::ScopedConfig config;
//   config.loadXml("system.xml", "<Client><LogFileSize>20000</LogFileSize></Client>");
//   zul::ensureRegistered(s_logFileSize);
#pragma once

#include "common/config/ZulBaseConfig.h"
#include "support/ProcessHelpers.h"

#include <Poco/AutoPtr.h>
#include <Poco/Util/Application.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <memory>
#include <string>

namespace zultest {

class ScopedConfig {
public:
    // With install, the configuration object exists at once; files loaded
    // later are still seen by entries that have not read their value yet.
    explicit ScopedConfig(bool install = true);
    ~ScopedConfig();
    ScopedConfig(const ScopedConfig&) = delete;
    ScopedConfig& operator=(const ScopedConfig&) = delete;

    // The temporary directory (removed with the object), ending without "/".
    const std::string& dir() const { return m_dir.path(); }
    // Writes text to dir()/name and answers the path.
    std::string writeFile(const std::string& name, const std::string& text);
    // Loads an XML configuration file at the default priority.
    void loadFile(const std::string& path);
    // Writes "<config>" + body + "</config>" to dir()/name, loads it and
    // answers the path.
    std::string loadXml(const std::string& name, const std::string& body);
    // "application.configDir" (dir() + "/") and "application.baseName".
    void setApplicationProperties(const std::string& baseName);

    void install();
    void uninstall();

    Poco::Util::LayeredConfiguration& layered() { return *m_layered; }
    zul::ZulBaseConfig* object() { return m_object.get(); }

private:
    TempDir m_dir;
    Poco::AutoPtr<Poco::Util::LayeredConfiguration> m_layered;
    std::unique_ptr<zul::ZulBaseConfig> m_object;
};

// The configuration registry as a new process has it, when made and again
// when gone: for the cases of a program that runs in one process, whose
// entries (the product's own, which live as long as the process) register,
// read their value and collect values given before registration.
class ScopedRegistryReset {
public:
    ScopedRegistryReset();
    ~ScopedRegistryReset();
    ScopedRegistryReset(const ScopedRegistryReset&) = delete;
    ScopedRegistryReset& operator=(const ScopedRegistryReset&) = delete;
};

// An application object with the client's configuration object over its
// configuration, as the start-up makes them: for code that reads the
// application's configuration itself (the TLS contexts). One per process;
// the configuration object is taken away again at the end.
class ScopedApplication {
public:
    ScopedApplication();
    ~ScopedApplication();
    ScopedApplication(const ScopedApplication&) = delete;
    ScopedApplication& operator=(const ScopedApplication&) = delete;

    Poco::Util::Application& application() { return *m_application; }

private:
    Poco::AutoPtr<Poco::Util::Application> m_application;
};

} // namespace zultest
