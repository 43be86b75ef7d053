// The current user's registry (HKEY_CURRENT_USER), as the settings store on
// Windows needs it: keys named by paths below that root, joined by
// backslashes, holding DWORD and string values. Implemented on Windows only.
//
// Names of keys and values compare without regard to letter case, as the
// registry does. Strings are 8-bit texts in the ANSI code page, passed byte
// for byte (a zero byte ends one).
//
// Thread safety: every function may be called from any thread at any time;
// each call opens and closes its keys itself. Failures leave the system's
// error code as the thread's last-error value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tqx::platform::registry {

enum class ValueKind {
    Missing,  // no such key or value, or it cannot be read
    Dword,
    String,
    Other,  // a value of another type (binary, QWORD, ...)
};

struct Value {
    ValueKind kind = ValueKind::Missing;
    std::uint32_t dword = 0;  // for Dword
    std::string text;         // for String
};

// The value `name` of the key `keyPath`.
Value readValue(const std::string& keyPath, std::string_view name) noexcept;

// Stores a REG_DWORD / REG_SZ value, creating the key and the keys above it
// as needed and replacing a value of the same name of any type.
bool writeDword(const std::string& keyPath, std::string_view name, std::uint32_t value) noexcept;
bool writeString(const std::string& keyPath, std::string_view name, std::string_view text) noexcept;

// Deletes the key with all its values and every key below it. True also when
// there was no such key.
bool deleteTree(const std::string& keyPath) noexcept;

}  // namespace tqx::platform::registry
