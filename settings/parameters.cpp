// The seven settings functions: which card, which section, which values.
#include <array>
#include <cstring>
#include <string>

#include "analog_in/analog_in.h"
#include "settings/settings.h"

namespace tqx::settings {

namespace {

namespace field = analog_in::field;

// The parameter values in the order in which they are written and read.
// "TriggerType" comes before "TriggerSource", the reverse of their order in
// the record. The order decides which values a save has already written
// when it stops at a refused write.
constexpr std::array<std::size_t, field::Count> kStoredFieldOrder = {
    field::CheckStsMode, field::ADMode,        field::FirstChannel, field::LastChannel,
    field::Frequency,    field::InputRange,    field::GroupInterval, field::LoopsOfGroup,
    field::Gains,        field::TriggerMode,   field::TriggerType,  field::TriggerSource,
    field::TriggerDir,   field::TrigWindow,    field::GroundingMode};

// The root texts that tell a person looking into the store whose it is.
constexpr std::string_view kCompanyName = "Quorvane Measurement Co.,Ltd.";
constexpr std::string_view kCardType = "TQX5903";

// The card's IDs as the settings see them: both 0 when the card could not be
// identified, whatever the query may have stored before it failed.
struct CardIds {
    std::int32_t logical = 0;
    std::int32_t physical = 0;
};

CardIds currentIds(device::Handle h) {
    CardIds ids;
    if (device::getDeviceCurrentID(h, &ids.logical, &ids.physical) == 0) return {};
    return ids;
}

std::string deviceSection(std::int32_t id) { return "Device-" + std::to_string(id); }
std::string parameterSection(std::int32_t physicalId) { return deviceSection(physicalId) + "\\ADPara"; }
std::string othersSection(std::int32_t logicalId) { return deviceSection(logicalId) + "\\Others"; }

// The section of the caller's named values for this card.
std::string namedValueSection(device::Handle h) { return othersSection(currentIds(h).logical); }

// The innermost deadline of the calling thread, if any.
thread_local std::chrono::steady_clock::time_point tDeadline{};
thread_local bool tHasDeadline = false;

}  // namespace

CallDeadline::CallDeadline(std::chrono::milliseconds limit) : previous_(tDeadline), hadPrevious_(tHasDeadline) {
    const auto own = std::chrono::steady_clock::now() + limit;
    tDeadline = hadPrevious_ && previous_ < own ? previous_ : own;
    tHasDeadline = true;
}

CallDeadline::~CallDeadline() {
    tDeadline = previous_;
    tHasDeadline = hadPrevious_;
}

std::chrono::steady_clock::time_point CallDeadline::current() {
    return tHasDeadline ? tDeadline : std::chrono::steady_clock::now() + kCallLimit;
}

bool SettingsStore::writeAll(std::span<const Write> writes, std::string_view /*recordSection*/) {
    for (const Write& w : writes) {
        const bool written = std::holds_alternative<std::int32_t>(w.value)
                                 ? writeInt(w.section, w.name, std::get<std::int32_t>(w.value))
                                 : writeString(w.section, w.name, std::get<std::string_view>(w.value));
        if (!written) return false;
    }
    return true;
}

bool SettingsStore::readRecord(std::string_view section, std::span<IntRead> values) {
    for (IntRead& v : values) {
        v.value = readInt(section, v.name, v.defaultValue);
        if (lastReadFailed()) {
            for (IntRead& d : values) d.value = d.defaultValue;
            return false;
        }
    }
    return true;
}

std::int32_t saveParaAD(SettingsStore& store, device::Handle h, const ADPara& record) {
    const CallDeadline deadline;
    const CardIds ids = currentIds(h);
    // Device-0 always names the card saved last, whichever card that was.
    const std::string identity = deviceSection(0);
    const std::string section = parameterSection(ids.physical);
    const device::AdParams params = analog_in::toAdParams(record);
    std::array<Write, 4 + field::Count> writes = {
        Write{"", "CompanyName", kCompanyName},
        Write{"", "CardType", kCardType},
        Write{identity, "DevicePhysID", ids.physical},
        Write{identity, "DeviceLgcID", ids.logical},
    };
    std::size_t next = 4;
    for (std::size_t f : kStoredFieldOrder) writes[next++] = Write{section, analog_in::kFieldNames[f], params[f]};
    return store.writeAll(writes, section) ? 1 : 0;
}

std::int32_t loadParaAD(SettingsStore& store, device::Handle h, ADPara& record) {
    const CallDeadline deadline;
    const std::string section = parameterSection(currentIds(h).physical);
    std::array<IntRead, field::Count> reads;
    std::size_t next = 0;
    for (std::size_t f : kStoredFieldOrder)
        reads[next++] = IntRead{analog_in::kFieldNames[f], analog_in::kDefaultParams[f]};
    const bool read = store.readRecord(section, reads);
    device::AdParams params{};
    next = 0;
    for (std::size_t f : kStoredFieldOrder) params[f] = read ? reads[next++].value : analog_in::kDefaultParams[f];
    record = analog_in::toRecord(params);
    return read ? 1 : 0;
}

std::int32_t resetParaAD(SettingsStore& store, device::Handle h, ADPara& record) {
    const CallDeadline deadline;
    const std::string section = parameterSection(currentIds(h).physical);
    // A reset is the user's way out of a damaged store: it is kept aside,
    // and the reset goes on with an empty one.
    store.setAsideIfDamaged();
    store.deleteSection(section);
    loadParaAD(store, h, record);
    return 1;
}

// The card is asked for its IDs first, also when the name is null: a null
// name then reads the default and fails a write, without going to the store.

std::int32_t loadParaInt(SettingsStore& store, device::Handle h, const char* name, std::int32_t defaultValue) {
    const CallDeadline deadline;
    const std::string section = namedValueSection(h);
    if (name == nullptr) return defaultValue;
    return store.readInt(section, name, defaultValue);
}

std::int32_t saveParaInt(SettingsStore& store, device::Handle h, const char* name, std::int32_t value) {
    const CallDeadline deadline;
    const std::string section = namedValueSection(h);
    if (name == nullptr) return 0;
    return store.writeInt(section, name, value) ? 1 : 0;
}

std::int32_t saveParaString(SettingsStore& store, device::Handle h, const char* name, const char* text) {
    const CallDeadline deadline;
    const std::string section = namedValueSection(h);
    if (name == nullptr || text == nullptr) return 0;
    return store.writeString(section, name, text) ? 1 : 0;
}

std::int32_t loadParaString(SettingsStore& store, device::Handle h, const char* name, char* buffer,
                            const char* defaultText) {
    const CallDeadline deadline;
    const std::string section = namedValueSection(h);
    const std::string_view fallback = defaultText != nullptr ? defaultText : "";
    const std::string text = name != nullptr ? store.readString(section, name, fallback) : std::string(fallback);
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return name != nullptr && store.lastReadFailed() ? 0 : 1;
}

}  // namespace tqx::settings
