// Shared pieces of the host-service tests: a private directory that also
// stands in for the user's directories, and a fixture with one fake card
// open (the file functions and the wait check the device handle).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "TQX5903.h"
#include "core/core.h"
#include "tests/fakes/test_support.h"

namespace tqx::testing {

// A fresh temporary directory for the object's lifetime; XDG_RUNTIME_DIR,
// XDG_CONFIG_HOME and HOME point into it meanwhile.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tqx-host-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) root_ = pattern;
        for (const char* name : kNames) {
            const char* old = std::getenv(name);
            saved_.push_back(old ? std::optional<std::string>(old) : std::nullopt);
            setenv(name, (root_ / name).c_str(), 1);
        }
    }
    ~ScratchDir() {
        for (std::size_t i = 0; i < std::size(kNames); ++i) {
            if (saved_[i]) setenv(kNames[i], saved_[i]->c_str(), 1);
            else unsetenv(kNames[i]);
        }
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::filesystem::path path(const std::string& name) const { return root_ / name; }
    const std::filesystem::path& root() const { return root_; }

private:
    static constexpr const char* kNames[] = {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "HOME"};
    std::filesystem::path root_;
    std::vector<std::optional<std::string>> saved_;
};

inline std::string contentsOf(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void putContents(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The log as "name|message|code" lines, oldest first.
inline std::vector<std::string> loggedEntries() {
    std::vector<std::string> out;
    for (const LogLine& l : logLines()) out.push_back(l.functionName + "|" + l.message + "|" + l.codeText);
    return out;
}

class HostTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        driver.addCard(3);
        device = open();
        ASSERT_NE(device, nullptr);
        ASSERT_NE(device, TQX5903_INVALID_HANDLE);
    }
    void TearDown() override { TQX5903_ReleaseDevice(device); }

    ScratchDir dir;
    void* device = nullptr;
};

}  // namespace tqx::testing
