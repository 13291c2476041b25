// Decoder priorities from the settings "Client.Decoder.<name>.enabled" and
// "Client.Decoder.<name>.priority".
#include "common/config/ConfigValues.h"
#include "common/video/StreamDecoder.h"
#include "common/video/VideoLog.h"

#include <map>
#include <memory>

namespace zul {

namespace {

struct DecoderSettings {
    std::unique_ptr<ConfigBoolValue> enabled;
    std::unique_ptr<ConfigIntValue> priority;
};

// The settings stay registered for the life of the process, so they are
// never destroyed.
ZulMutex& decoderSettingsMutex() {
    static ZulMutex* mutex = new ZulMutex;
    return *mutex;
}

std::map<std::string, DecoderSettings>& decoderSettings() {
    static auto* settings = new std::map<std::string, DecoderSettings>;
    return *settings;
}

} // namespace

int StreamDecoder::getDecoderPriority(std::string decoderName, int builtInPriority) {
    ConfigBoolValue* enabled = nullptr;
    ConfigIntValue* priority = nullptr;
    {
        ZulScopedLock lock(&decoderSettingsMutex());
        DecoderSettings& settings = decoderSettings()[decoderName];
        if (!settings.enabled) {
            // -1 keeps a back-end off unless the configuration enables it;
            // -2 (a back-end that is not available) ignores the switch.
            settings.enabled.reset(new ConfigBoolValue("Client.Decoder." + decoderName + ".enabled",
                                                       builtInPriority != -1 && builtInPriority != -2, 1,
                                                       ZUL_COMP_DECODER));
            settings.priority.reset(new ConfigIntValue("Client.Decoder." + decoderName + ".priority",
                                                       builtInPriority, -42, -42, 1, ZUL_COMP_DECODER));
        }
        enabled = settings.enabled.get();
        priority = settings.priority.get();
    }
    ensureRegistered(*enabled);
    ensureRegistered(*priority);
    if (enabled->get() || builtInPriority == -2) {
        return priority->get();
    }
    decoderLog(VideoLogLevel::Debug, "Decoder '" + decoderName + "' disabled by config");
    return -1;
}

void StreamDecoder::forgetDecoderSettingsForTesting() {
    std::map<std::string, DecoderSettings> forgotten;
    {
        ZulScopedLock lock(&decoderSettingsMutex());
        forgotten.swap(decoderSettings());
    }
    // Destroyed outside the lock: an entry's destruction takes the
    // registry's mutex.
}

} // namespace zul
