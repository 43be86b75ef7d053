// A fixture for tests of TQX5903.dll as a Windows program uses it: the DLL
// loaded with LoadLibrary and reached through GetProcAddress, each test in a
// fresh working directory (where the unload writes the log) and with
// HKEY_CURRENT_USER redirected to a registry key of its own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "TQX5903.h"
#include "platform/windows/win32.h"
#include "tests/e2e/windows/wine_path.h"

namespace tqx::testing {

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Redirects this process's HKEY_CURRENT_USER to a key of its own for the
// test's lifetime, so that tests running at the same time never see each
// other's settings; the key is deleted afterwards.
class RegistrySandbox {
public:
    explicit RegistrySandbox(const std::string& name) : path_("Software\\TQX5903-tests\\" + name) {
        RegDeleteTreeA(HKEY_CURRENT_USER, path_.c_str());
        if (RegCreateKeyExA(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr) ==
            ERROR_SUCCESS)
            overridden_ = RegOverridePredefKey(HKEY_CURRENT_USER, key_) == ERROR_SUCCESS;
    }
    ~RegistrySandbox() {
        if (overridden_) RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
        if (key_ != nullptr) RegCloseKey(key_);
        RegDeleteTreeA(HKEY_CURRENT_USER, path_.c_str());
    }
    RegistrySandbox(const RegistrySandbox&) = delete;
    RegistrySandbox& operator=(const RegistrySandbox&) = delete;
    bool active() const { return overridden_; }
    // Where a key below the redirected root really is, for other processes.
    std::string realPath(const std::string& key) const { return path_ + "\\" + key; }

private:
    std::string path_;
    HKEY key_ = nullptr;
    bool overridden_ = false;
};

class LoadedDll : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name = std::to_string(GetCurrentProcessId()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        oldCwd_ = std::filesystem::current_path();
        dir_ = std::filesystem::temp_directory_path() / ("tqx-dll-" + name);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
        registry_ = std::make_unique<RegistrySandbox>(name);
        ASSERT_TRUE(registry_->active());
    }
    void TearDown() override {
        current() = nullptr;
        if (lib_ != nullptr) FreeLibrary(lib_);
        registry_.reset();
        std::filesystem::current_path(oldCwd_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    void load() {
        lib_ = LoadLibraryA(tqx::test::winePath(TQX_DLL_FILE).c_str());
        current() = lib_;
        ASSERT_NE(lib_, nullptr) << GetLastError();
    }
    void unload() {
        current() = nullptr;
        ASSERT_TRUE(FreeLibrary(lib_));
        lib_ = nullptr;
    }

public:
    // The DLL the running test loaded, whose exports it calls
    // (tests/windows/dll_exports.h).
    static HMODULE& current() {
        static HMODULE module = nullptr;
        return module;
    }

protected:
    std::string logFile() { return readFile(dir_ / "TQX5903Err.log"); }

    HMODULE lib_ = nullptr;
    std::filesystem::path oldCwd_, dir_;
    std::unique_ptr<RegistrySandbox> registry_;
};

}  // namespace tqx::testing
