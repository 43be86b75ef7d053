// The settings store in the current user's registry, the store of the
// Windows build: HKEY_CURRENT_USER\Software\<vendor>\<application>\<section>.
//
// A record (the integers of one section that one save writes, the card's
// parameters) is kept whole across processes in two ways. Saves and loads
// of a record take a lock that all the user's processes share, so two
// saves never interleave and a load never sees half a save. And the record
// carries a seal, the REG_BINARY value "RecordSeal" beside its values: a
// save first marks it open, writes the values, and then writes the seal,
// a check of the names and values written. A save killed halfway leaves
// the record open, and a record whose values do not match their seal loads
// as a failure (1009) until the next save or reset. A record without a seal,
// as an earlier version or another program wrote it, loads as it stands;
// to change a value by hand, delete the seal with it. The values themselves
// keep their names and types.
#include <chrono>
#include <utility>

#include "core/core.h"
#include "platform/errors.h"
#include "platform/windows/registry.h"
#include "settings/settings.h"

namespace tqx::settings {

namespace registry = platform::registry;

RegistryStore::RegistryStore(std::string rootKey) : root_(std::move(rootKey)) {}

void RegistryStore::useRoot(std::string rootKey) {
    std::lock_guard lock(mutex_);
    root_ = std::move(rootKey);
}

std::string RegistryStore::keyOf(std::string_view section) {
    std::lock_guard lock(mutex_);
    std::string key = root_;
    if (!section.empty()) {
        key += '\\';
        key += section;
    }
    return key;
}

namespace {

constexpr const char* kSealName = "RecordSeal";
constexpr std::string_view kSealMagic = "TQXS";
constexpr std::string_view kOpenSeal = "TQXO";  // a save under way, or one that never finished

// Whether the calling thread's last read could not consult the registry.
thread_local bool tLastReadFailed = false;

// FNV-1a over the names (ASCII letters folded, as the registry compares
// them) and the 32 bits of each value, in the record's order.
class SealHash {
public:
    void add(std::string_view name, std::uint32_t value) {
        for (char c : name) byte(static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
        byte(0);
        for (int shift = 0; shift < 32; shift += 8) byte(static_cast<unsigned char>(value >> shift));
    }
    std::string seal() const {
        std::string bytes(kSealMagic);
        for (int shift = 0; shift < 64; shift += 8) bytes += static_cast<char>(hash_ >> shift);
        return bytes;
    }

private:
    void byte(unsigned char b) { hash_ = (hash_ ^ b) * 0x100000001B3ull; }
    std::uint64_t hash_ = 0xCBF29CE484222325ull;
};

std::uint32_t remainingMs() {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(CallDeadline::current() -
                                                                            std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<std::uint32_t>(left.count()) : 0;
}

}  // namespace

bool RegistryStore::lastReadFailed() const { return tLastReadFailed; }

std::int32_t RegistryStore::readInt(std::string_view section, std::string_view name, std::int32_t defaultValue) {
    const registry::Value value = registry::readValue(keyOf(section), name);
    tLastReadFailed = value.kind == registry::ValueKind::Unreadable;
    return value.kind == registry::ValueKind::Dword ? static_cast<std::int32_t>(value.dword) : defaultValue;
}

bool RegistryStore::writeInt(std::string_view section, std::string_view name, std::int32_t value) {
    return registry::writeDword(keyOf(section), name, static_cast<std::uint32_t>(value));
}

std::string RegistryStore::readString(std::string_view section, std::string_view name,
                                      std::string_view defaultText) {
    registry::Value value = registry::readValue(keyOf(section), name);
    tLastReadFailed = value.kind == registry::ValueKind::Unreadable;
    return value.kind == registry::ValueKind::String ? std::move(value.text) : std::string(defaultText);
}

bool RegistryStore::writeString(std::string_view section, std::string_view name, std::string_view text) {
    return registry::writeString(keyOf(section), name, text);
}

bool RegistryStore::deleteSection(std::string_view section) {
    const std::string key = keyOf(section);
    registry::KeyLock lock(key);
    if (!lock.acquire(remainingMs())) return false;
    return registry::deleteTree(key);
}

bool RegistryStore::writeAll(std::span<const Write> writes, std::string_view recordSection) {
    if (recordSection.empty()) return SettingsStore::writeAll(writes, recordSection);
    const std::string recordKey = keyOf(recordSection);
    registry::KeyLock lock(recordKey);
    if (!lock.acquire(remainingMs())) return false;
    if (!registry::writeBinary(recordKey, kSealName, kOpenSeal)) return false;
    SealHash hash;
    for (const Write& w : writes) {
        const auto* number = std::get_if<std::int32_t>(&w.value);
        const bool inRecord = w.section == recordSection;
        const bool written = number != nullptr ? writeInt(w.section, w.name, *number)
                                               : writeString(w.section, w.name, std::get<std::string_view>(w.value));
        if (!written) return false;
        if (inRecord && number != nullptr) hash.add(w.name, static_cast<std::uint32_t>(*number));
    }
    return registry::writeBinary(recordKey, kSealName, hash.seal());
}

bool RegistryStore::readRecord(std::string_view section, std::span<IntRead> values) {
    auto fail = [&] {
        for (IntRead& v : values) v.value = v.defaultValue;
        tLastReadFailed = true;
        return false;
    };
    const std::string key = keyOf(section);
    registry::KeyLock lock(key);
    if (!lock.acquire(remainingMs())) return fail();
    SealHash hash;
    for (IntRead& v : values) {
        const registry::Value value = registry::readValue(key, v.name);
        if (value.kind == registry::ValueKind::Unreadable) return fail();
        v.value = value.kind == registry::ValueKind::Dword ? static_cast<std::int32_t>(value.dword) : v.defaultValue;
        if (value.kind == registry::ValueKind::Dword) hash.add(v.name, value.dword);
    }
    const registry::Value seal = registry::readValue(key, kSealName);
    if (seal.kind == registry::ValueKind::Unreadable) return fail();
    if (seal.kind != registry::ValueKind::Missing &&
        (seal.kind != registry::ValueKind::Binary || seal.text != hash.seal())) {
        fail();
        platform::setLastError(platform::kErrorBadDb);
        return false;
    }
    tLastReadFailed = false;
    return true;
}

namespace {

std::string userRootKey() { return "Software\\" + core::vendorKey() + "\\" + core::applicationKey(); }

}  // namespace

std::string userStorePath() { return "HKEY_CURRENT_USER\\" + userRootKey(); }

SettingsStore& userStore() {
    // Never destroyed: a thread may still use it while the process exits.
    static auto* store = new RegistryStore(userRootKey());
    store->useRoot(userRootKey());
    return *store;
}

}  // namespace tqx::settings
