// Video-rate settings: one bit rate, and tables of bit rates or frame rates
// by picture size from which any size gets a rate by linear interpolation on
// the pixel count.
//
// Written form of a table: entries "<width>x<height>=<rate>" separated by
// commas or line breaks, for example "640x480=512k, 1280x720=2M".
#pragma once

#include "common/config/ConfigEntry.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace zul {

// Bits per second, written with the unit letters k, M and G ("128k").
class ConfigBitRateValue : public ConfigValue<long long> {
public:
    ConfigBitRateValue(std::string name, std::string defaultText, unsigned flags, uint64_t componentMask);

    std::string configValue() override;
    std::string defaultValueStr() override;
    // The decimal number.
    std::string value() override;
    bool setString(std::string text) override;
    long long loadConfig() override;
    bool checkNewValue(long long v) override;
    bool set(long long v) override;
};

// What both tables share: the written text, the table rebuilt from it and the
// reading sequence. R is the rate type.
template <typename R> class ConfigRateTable : public ConfigValue<std::string> {
public:
    ConfigRateTable(std::string name, std::string defaultText, unsigned flags, uint64_t componentMask)
        : ConfigValue<std::string>(std::move(name), std::move(defaultText), flags, componentMask) {}

    std::string configValue() override { return m_value.load(); }
    std::string defaultValueStr() override { return m_default.load(); }
    std::string value() override { return m_value.load(); }
    // Stores the text and rebuilds the table; logs its entries.
    bool setString(std::string text) override;
    std::string loadConfig() override;
    bool checkNewValue(std::string v) override;
    // Stores the text without rebuilding the table.
    bool set(std::string v) override { return storeChecked(std::move(v)); }

    // Rebuilds the table from text; answers the number of accepted entries.
    // An entry of another shape, or whose rate does not read as the table's
    // rate, is skipped with a warning, as is one whose size or rate is not
    // above 0 when the table refuses those.
    unsigned parse(std::string text);
    // Stores the text and rebuilds the table: one entry is used for every
    // size; a text without usable entries falls back to the default's.
    bool parseAndSetValue(std::string text);

protected:
    // "Bit-rate table only has one value. ..." and its kin.
    virtual const char* oneValueWarning() const = 0;
    // "BitRate" or "FrameRate", for the lines that list the table.
    virtual const char* rateLabel() const = 0;
    // "bit rate" or "frame rate", for the warnings about skipped entries.
    virtual const char* entryLabel() const = 0;

    std::unordered_map<int32_t, R> m_table; // guarded by the registry mutex
    // Entries whose size or rate is not above 0 are skipped.
    bool m_refuseNonPositive = false;
};

class ConfigBitRateMap : public ConfigRateTable<long long> {
public:
    // With acceptNonPositive, entries whose size or rate is not above 0 are
    // kept instead of refused. The default text is parsed only when the
    // entry is set or read.
    ConfigBitRateMap(std::string name, std::string defaultText, bool acceptNonPositive, unsigned flags,
                     uint64_t componentMask);

    // Bits per second for the size; -1 when the table cannot give one.
    // Extrapolated rates below zero are answered as 0.
    long long getRate(uint64_t width, uint64_t height);
    // Whether an interpolated value for this pixel count was logged; records
    // it otherwise (a bounded number of sizes).
    bool hasBeenLogged(uint64_t pixels);

protected:
    const char* oneValueWarning() const override;
    const char* rateLabel() const override;
    const char* entryLabel() const override;

private:
    bool m_tableLogged = false;
    std::unordered_set<uint64_t> m_loggedPixels;
};

class ConfigFrameRateMap : public ConfigRateTable<uint32_t> {
public:
    ConfigFrameRateMap(std::string name, std::string defaultText, unsigned flags, uint64_t componentMask);

    // Frames per second for the size: an exact entry, else interpolated
    // between the sizes with a non-zero rate; 0 when none can be given.
    // Extrapolated rates below zero are answered as 0.
    uint32_t getFrameRate(uint64_t width, uint64_t height);
    // A run-time override for one size; true when the table changed. The
    // next setString or loadConfig replaces it.
    bool setFrameRate(uint64_t width, uint64_t height, uint32_t rate);

protected:
    const char* oneValueWarning() const override;
    const char* rateLabel() const override;
    const char* entryLabel() const override;
};

extern template class ConfigRateTable<long long>;
extern template class ConfigRateTable<uint32_t>;

} // namespace zul
