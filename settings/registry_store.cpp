// The settings store in the current user's registry, the store of the
// Windows build: HKEY_CURRENT_USER\Software\<vendor>\<application>\<section>.
#include <utility>

#include "core/core.h"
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

std::int32_t RegistryStore::readInt(std::string_view section, std::string_view name, std::int32_t defaultValue) {
    const registry::Value value = registry::readValue(keyOf(section), name);
    return value.kind == registry::ValueKind::Dword ? static_cast<std::int32_t>(value.dword) : defaultValue;
}

bool RegistryStore::writeInt(std::string_view section, std::string_view name, std::int32_t value) {
    return registry::writeDword(keyOf(section), name, static_cast<std::uint32_t>(value));
}

std::string RegistryStore::readString(std::string_view section, std::string_view name,
                                      std::string_view defaultText) {
    registry::Value value = registry::readValue(keyOf(section), name);
    return value.kind == registry::ValueKind::String ? std::move(value.text) : std::string(defaultText);
}

bool RegistryStore::writeString(std::string_view section, std::string_view name, std::string_view text) {
    return registry::writeString(keyOf(section), name, text);
}

bool RegistryStore::deleteSection(std::string_view section) { return registry::deleteTree(keyOf(section)); }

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
