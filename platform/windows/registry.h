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
    Missing,     // no such key or value
    Unreadable,  // the key or the value is there but could not be read (the reason as last error)
    Dword,
    String,
    Binary,
    Other,  // a value of another type (QWORD, ...)
};

struct Value {
    ValueKind kind = ValueKind::Missing;
    std::uint32_t dword = 0;  // for Dword
    std::string text;         // for String; the bytes of a Binary
};

// The value `name` of the key `keyPath`.
Value readValue(const std::string& keyPath, std::string_view name) noexcept;

// Stores a REG_BINARY value (as writeDword).
bool writeBinary(const std::string& keyPath, std::string_view name, std::string_view bytes) noexcept;

// A lock that every process of the user's session shares for one key path
// (compared without regard to letter case): a named mutex. Held from a
// successful acquire() until the object is destroyed; a holder that ended
// without letting go (killed) passes the lock on. Recursive on one thread.
class KeyLock {
public:
    explicit KeyLock(const std::string& keyPath) noexcept;
    ~KeyLock();
    KeyLock(const KeyLock&) = delete;
    KeyLock& operator=(const KeyLock&) = delete;
    // Waits at most `timeoutMs` for the lock. False when it was not had in
    // time (last error ERROR_BUSY) or could not be made.
    bool acquire(std::uint32_t timeoutMs) noexcept;

private:
    void* mutex_ = nullptr;
    bool held_ = false;
};

// Stores a REG_DWORD / REG_SZ value, creating the key and the keys above it
// as needed and replacing a value of the same name of any type.
bool writeDword(const std::string& keyPath, std::string_view name, std::uint32_t value) noexcept;
bool writeString(const std::string& keyPath, std::string_view name, std::string_view text) noexcept;

// Deletes the key with all its values and every key below it. True also when
// there was no such key.
bool deleteTree(const std::string& keyPath) noexcept;

}  // namespace tqx::platform::registry
