// The SQLite store on its own: sections, letter case, deletion, the bytes
// of texts, and values that someone put into the file by hand.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "tests/settings/settings_fixture.h"

namespace tqx {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class SqliteStoreTest : public ::testing::Test {
protected:
    fs::path file() const { return dir_.path() / "store.sqlite3"; }
    // The "section|name" keys now stored.
    std::set<std::string> keys() const {
        std::set<std::string> out;
        for (const auto& [key, value] : testing::storedRows(file())) out.insert(key);
        return out;
    }
    void sql(const char* statement) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    TempDir dir_;
    settings::SqliteStore store_{file().string()};
};

TEST_F(SqliteStoreTest, SectionsAndNamesIgnoreTheCaseOfAsciiLettersOnly) {
    ASSERT_TRUE(store_.writeInt("Device-1\\ADPara", "Gain", 1));
    EXPECT_EQ(store_.readInt("DEVICE-1\\adpara", "gAIN", 0), 1);
    ASSERT_TRUE(store_.writeInt("device-1\\ADPARA", "GAIN", 2));
    EXPECT_EQ(store_.readInt("Device-1\\ADPara", "Gain", 0), 2);
    EXPECT_EQ(keys(), (std::set<std::string>{"Device-1\\ADPara|Gain"}));
    // Only ASCII letters fold; every other byte compares as it is.
    ASSERT_TRUE(store_.writeInt("S", "\xC0", 3));
    EXPECT_EQ(store_.readInt("S", "\xE0", -1), -1);
}

TEST_F(SqliteStoreTest, DeleteSectionTakesItsSubSectionsAndNothingElse) {
    const std::vector<std::string> sections = {
        "",           "Device-1",         "Device-1\\ADPara", "Device-1\\ADPara\\Deeper", "Device-1\\Others",
        "Device-10",  "Device-10\\ADPara", "Device-1x",       "Device-1]",                "Device-1[",
        "A%",         "AB\\C",             "A_\\C",           "A_B"};
    const struct {
        std::string deleted;
        std::set<std::string> gone;
    } cases[] = {
        {"device-1\\adpara", {"Device-1\\ADPara", "Device-1\\ADPara\\Deeper"}},
        {"Device-1", {"Device-1", "Device-1\\ADPara", "Device-1\\ADPara\\Deeper", "Device-1\\Others"}},
        {"Device-1\\ADPara\\Deeper", {"Device-1\\ADPara\\Deeper"}},
        {"A%", {"A%"}},
        {"A_", {"A_\\C"}},
        {"Absent", {}},
        {"", std::set<std::string>(sections.begin(), sections.end())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deleted);
        std::set<std::string> expected;
        for (const std::string& s : sections) {
            ASSERT_TRUE(store_.writeInt(s, "v", 1));
            if (c.gone.count(s) == 0) expected.insert(s + "|v");
        }
        EXPECT_TRUE(store_.deleteSection(c.deleted));
        EXPECT_EQ(keys(), expected);
        ASSERT_TRUE(store_.deleteSection(""));
    }
}

TEST_F(SqliteStoreTest, TextsKeepEveryByte) {
    std::string all;
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    ASSERT_TRUE(store_.writeString("S", "All", all));
    EXPECT_EQ(store_.readString("S", "All", ""), all);
    ASSERT_TRUE(store_.writeString("S", "Long", std::string(100000, '\xB1')));
    EXPECT_EQ(store_.readString("S", "Long", ""), std::string(100000, '\xB1'));
    EXPECT_EQ(testing::storedRows(file()).at("S|All").substr(0, 5), "text:");
}

TEST_F(SqliteStoreTest, ValuesPutInByHand) {
    ASSERT_TRUE(store_.writeInt("S", "Made", 1));
    store_.close();
    sql("INSERT INTO entries VALUES('S', 'Wide', 4294967291), ('S', 'Real', 1.5), "
        "('S', 'Blob', x'41004243')");
    EXPECT_EQ(store_.readInt("S", "Wide", 0), -5);  // the low 32 bits, as a DWORD
    EXPECT_EQ(store_.readInt("S", "Real", 7), 7);
    EXPECT_EQ(store_.readString("S", "Real", "d"), "d");
    EXPECT_EQ(store_.readString("S", "Blob", ""), std::string("A\0BC", 4));
    EXPECT_EQ(store_.readInt("S", "Blob", 7), 7);
}

}  // namespace
}  // namespace tqx
