// The current user's registry through the Win32 registry functions.
#include "platform/windows/registry.h"

#include <vector>

#include "platform/windows/win32.h"

namespace tqx::platform::registry {

namespace {

// An open key, closed when it goes out of scope.
class Key {
public:
    Key() = default;
    ~Key() {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// The registry functions return their error instead of setting it.
bool succeeded(LSTATUS status) noexcept {
    if (status == ERROR_SUCCESS) return true;
    SetLastError(static_cast<DWORD>(status));
    return false;
}

bool openForWriting(const std::string& keyPath, Key& key) noexcept {
    return succeeded(RegCreateKeyExA(HKEY_CURRENT_USER, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE, nullptr, key.out(), nullptr));
}

bool setValue(const std::string& keyPath, std::string_view name, DWORD type, const void* data,
              DWORD size) noexcept {
    try {
        Key key;
        if (!openForWriting(keyPath, key)) return false;
        const std::string valueName(name);
        return succeeded(RegSetValueExA(key.get(), valueName.c_str(), 0, type, static_cast<const BYTE*>(data), size));
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

}  // namespace

Value readValue(const std::string& keyPath, std::string_view name) noexcept {
    Value value;
    try {
        Key key;
        // Only an absent key or value is "nothing stored"; any other failure
        // (no access, say) hides what may be stored.
        const LSTATUS opened = RegOpenKeyExA(HKEY_CURRENT_USER, keyPath.c_str(), 0, KEY_QUERY_VALUE, key.out());
        if (!succeeded(opened)) {
            if (opened != ERROR_FILE_NOT_FOUND && opened != ERROR_PATH_NOT_FOUND) value.kind = ValueKind::Unreadable;
            return value;
        }
        const std::string valueName(name);
        std::vector<char> data(256);
        for (;;) {
            DWORD type = 0;
            DWORD size = static_cast<DWORD>(data.size());
            const LSTATUS status = RegQueryValueExA(key.get(), valueName.c_str(), nullptr, &type,
                                                    reinterpret_cast<BYTE*>(data.data()), &size);
            if (status == ERROR_MORE_DATA) {
                data.resize(size + 1);
                continue;
            }
            if (!succeeded(status)) {
                if (status != ERROR_FILE_NOT_FOUND) value.kind = ValueKind::Unreadable;
                return value;
            }
            if (type == REG_DWORD && size == sizeof(DWORD)) {
                value.kind = ValueKind::Dword;
                value.dword = *reinterpret_cast<const DWORD*>(data.data());
            } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
                // The stored size counts the terminating zero, when there is one.
                std::string text(data.data(), size);
                const auto zero = text.find('\0');
                if (zero != std::string::npos) text.resize(zero);
                value.kind = ValueKind::String;
                value.text = std::move(text);
            } else if (type == REG_BINARY) {
                value.kind = ValueKind::Binary;
                value.text.assign(data.data(), size);
            } else {
                value.kind = ValueKind::Other;
            }
            return value;
        }
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return Value{};
    }
}

bool writeDword(const std::string& keyPath, std::string_view name, std::uint32_t value) noexcept {
    const DWORD data = value;
    return setValue(keyPath, name, REG_DWORD, &data, sizeof data);
}

bool writeString(const std::string& keyPath, std::string_view name, std::string_view text) noexcept {
    try {
        const std::string data(text);  // with its terminating zero
        return setValue(keyPath, name, REG_SZ, data.c_str(), static_cast<DWORD>(data.size() + 1));
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

bool writeBinary(const std::string& keyPath, std::string_view name, std::string_view bytes) noexcept {
    return setValue(keyPath, name, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()));
}

KeyLock::KeyLock(const std::string& keyPath) noexcept {
    try {
        // Mutex names are compared exactly and may hold no backslash but
        // the one after the namespace.
        std::string name = "Local\\TQX5903-settings-";
        for (char c : keyPath) name += c == '\\' ? '/' : (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        if (name.size() >= MAX_PATH) name.resize(MAX_PATH - 1);
        mutex_ = CreateMutexA(nullptr, FALSE, name.c_str());
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
}

KeyLock::~KeyLock() {
    if (held_) ReleaseMutex(mutex_);
    if (mutex_ != nullptr) CloseHandle(mutex_);
}

bool KeyLock::acquire(std::uint32_t timeoutMs) noexcept {
    if (mutex_ == nullptr) return false;
    if (held_) return true;
    // An abandoned mutex is handed on: its holder was killed mid-save, and
    // what it left is for the record's seal to tell.
    const DWORD waited = WaitForSingleObject(mutex_, timeoutMs);
    held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    if (!held_) SetLastError(waited == WAIT_TIMEOUT ? ERROR_BUSY : GetLastError());
    return held_;
}

bool deleteTree(const std::string& keyPath) noexcept {
    const LSTATUS status = RegDeleteTreeA(HKEY_CURRENT_USER, keyPath.c_str());
    return status == ERROR_FILE_NOT_FOUND || succeeded(status);
}

}  // namespace tqx::platform::registry
