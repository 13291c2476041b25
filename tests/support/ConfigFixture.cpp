/*
 * Builds the test configuration on a Poco layered configuration: the system layer and a writeable
 * map layer are added at construction, and each loaded XML file joins at priority 0 between them.
 * install wraps the layers in a TestBaseConfig and publishes it through the atomic
 * zul::ZulBaseConfig::m_baseConfig, and uninstall withdraws it only while it is still the
 * published one. ScopedRegistryReset and ScopedApplication reset process-wide state at both ends
 * of their life.
 */
#include "support/ConfigFixture.h"

#include "common/config/ClientConfig.h"

#include <Poco/Util/MapConfiguration.h>
#include <Poco/Util/SystemConfiguration.h>
#include <Poco/Util/XMLConfiguration.h>

#include <fstream>
#include <stdexcept>

namespace zultest {

namespace {

// The configuration object of the tests; the client's own adds the file
// writer.
class TestBaseConfig : public zul::ZulBaseConfig {
public:
    using zul::ZulBaseConfig::ZulBaseConfig;
    void writeConfigFileEntries(FILE*, std::string, int) override {}
    // Tags for indexes 0 and 1; any other index gives nullptr.
    const char* configTag(int index) override {
        static const char* const tags[] = {"Client", "openSSL"};
        return index >= 0 && index < 2 ? tags[index] : nullptr;
    }
};

// Priorities as the application object uses them.
constexpr int kPrioApplication = -100;
constexpr int kPrioDefault = 0;
// Poco queries lower priority values first: the map at -100, then files at 0, then the system
// layer at 100.
constexpr int kPrioSystem = 100;

} // namespace

ScopedConfig::ScopedConfig(bool install) : m_layered(new Poco::Util::LayeredConfiguration) {
    m_layered->add(new Poco::Util::SystemConfiguration, kPrioSystem, false);
    // The only writeable layer, so setString on the layered configuration lands here.
    m_layered->add(new Poco::Util::MapConfiguration, kPrioApplication, true);
    if (install) {
        this->install();
    }
}

ScopedConfig::~ScopedConfig() {
    uninstall();
}

std::string ScopedConfig::writeFile(const std::string& name, const std::string& text) {
    std::string path = m_dir.file(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing before the check makes a failure while flushing show up too.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

void ScopedConfig::loadFile(const std::string& path) {
    m_layered->add(new Poco::Util::XMLConfiguration(path), kPrioDefault, false);
}

std::string ScopedConfig::loadXml(const std::string& name, const std::string& body) {
    std::string path = writeFile(name, "<config>" + body + "</config>\n");
    loadFile(path);
    return path;
}

void ScopedConfig::setApplicationProperties(const std::string& baseName) {
    m_layered->setString("application.configDir", m_dir.path() + "/");
    m_layered->setString("application.baseName", baseName);
}

void ScopedConfig::install() {
    // Made once; installing again republishes the same object.
    if (!m_object) {
        m_object.reset(new TestBaseConfig(m_layered.get()));
    }
    zul::ZulBaseConfig::m_baseConfig.store(m_object.get());
}

void ScopedConfig::uninstall() {
    zul::ZulBaseConfig* expected = m_object.get();
    // Clears the pointer only while it still holds this object, so one installed meanwhile by
    // another fixture stays.
    zul::ZulBaseConfig::m_baseConfig.compare_exchange_strong(expected, nullptr);
}

ScopedRegistryReset::ScopedRegistryReset() {
    zul::ZulBaseConfig::resetRegistryForTesting();
}

ScopedRegistryReset::~ScopedRegistryReset() {
    zul::ZulBaseConfig::resetRegistryForTesting();
}

ScopedApplication::ScopedApplication() : m_application(new Poco::Util::Application) {
    zul::ClientConfigInterface::initInstance(m_application->config());
}

ScopedApplication::~ScopedApplication() {
    // The configuration object stands over the application's configuration,
    // which goes with the application.
    zul::ZulBaseConfig::m_baseConfig.store(nullptr);
    // Takes the global pointer away and deletes what it held; deleting nullptr does nothing.
    delete zul::g_clientZulConfig.exchange(nullptr);
}

} // namespace zultest
