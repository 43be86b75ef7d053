// Shared pieces of the settings tests: a private configuration directory per
// test, and a direct look into a store file with SQLite, the way a person
// would look with the sqlite3 command line.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/core.h"
#include "device/device.h"
#include "settings/settings.h"
#include "tests/fakes/test_support.h"

namespace tqx::testing {

namespace fs = std::filesystem;

// A unique empty directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tqx-settings-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, ignored);
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The stored rows of a store file, keyed "section|name", with each value
// shown as SQLite's typeof() and its text ("integer:-5", "text:abc").
inline std::map<std::string, std::string> storedRows(const fs::path& file) {
    std::map<std::string, std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT section, name, typeof(value), value FROM entries", -1, &s, nullptr) ==
            SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) {
                auto text = [&](int i) {
                    const auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
                    return std::string(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
                };
                rows[text(0) + "|" + text(1)] = text(2) + ":" + text(3);
            }
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return rows;
}

// Device fixture that releases the cards it opened.
class CardsTest : public DeviceTest {
protected:
    void TearDown() override {
        for (void* h : opened_) device::releaseDevice(h);
    }
    // Opens card `position` through the library, forgets its requests.
    void* card(int position = 0) {
        opened_.push_back(open(position));
        return opened_.back();
    }

private:
    std::vector<void*> opened_;
};

// Card fixture whose settings live in a fresh XDG_CONFIG_HOME.
class SettingsTest : public CardsTest {
protected:
    void SetUp() override {
        CardsTest::SetUp();
        ASSERT_FALSE(home_.path().empty());
        setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home_.path() / "run").c_str(), 1);
    }
    // Where the library keeps this test's store.
    fs::path storeFile() const {
        return home_.path() / "config" / "Quorvane" / (core::applicationKey() + ".sqlite3");
    }
    std::map<std::string, std::string> rows() const { return storedRows(storeFile()); }

    TempDir home_;
};

}  // namespace tqx::testing
