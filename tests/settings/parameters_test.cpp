// The seven settings functions: what they ask of the card, what they write
// and read where, and what they give back, against a recording store and
// against the real store file.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "TQX5903.h"
#include "device/device.h"
#include "platform/errors.h"
#include "platform/system.h"
#include "settings/settings.h"
#include "tests/settings/settings_fixture.h"

namespace tqx {
namespace {

namespace fs = std::filesystem;
using testing::SettingsTest;

// The value names of the parameter section in the order the store sees them.
const std::vector<std::string> kOrderedNames = {
    "CheckStsMode", "ADMode",       "FirstChannel", "LastChannel", "Frequency",
    "InputRange",   "GroupInterval", "LoopsOfGroup", "Gains",       "TriggerMode",
    "TriggerType",  "TriggerSource", "TriggerDir",   "TrigWindow",  "GroundingMode"};

const ADPara kDefaults = {0, 0, 0, 1, 25000, 3, 1000, 1, 0, 0, 0, 0, 0, 10, 0};

// Fields 1..15 by position, so that each stored value tells its field.
ADPara numberedRecord() {
    ADPara r;
    std::int32_t* f = &r.CheckStsMode;
    for (int i = 0; i < 15; ++i) f[i] = i + 1;
    return r;
}

// A store that writes down every operation ("WI section|name=value",
// "WS ...", "RI section|name", "RS ...", "DS section") and refuses every
// write from the `refuseFrom`-th on. Reads give their defaults.
class RecordingStore : public settings::SettingsStore {
public:
    std::vector<std::string> ops;
    int refuseFrom = -1;
    int failReadsFrom = -1;  // reads from this one on could not consult the store
    bool lastReadFailed() const override { return lastReadFailed_; }

    std::int32_t readInt(std::string_view s, std::string_view n, std::int32_t d) override {
        noteRead();
        ops.push_back("RI " + key(s, n));
        return d;
    }
    std::string readString(std::string_view s, std::string_view n, std::string_view d) override {
        noteRead();
        ops.push_back("RS " + key(s, n));
        return std::string(d);
    }
    bool writeInt(std::string_view s, std::string_view n, std::int32_t v) override {
        return write("WI " + key(s, n) + "=" + std::to_string(v));
    }
    bool writeString(std::string_view s, std::string_view n, std::string_view t) override {
        return write("WS " + key(s, n) + "=" + std::string(t));
    }
    bool deleteSection(std::string_view s) override {
        ops.push_back("DS " + std::string(s));
        return true;
    }

private:
    void noteRead() {
        lastReadFailed_ = failReadsFrom >= 0 && reads_++ >= failReadsFrom;
    }
    static std::string key(std::string_view s, std::string_view n) { return std::string(s) + "|" + std::string(n); }
    int reads_ = 0;
    bool lastReadFailed_ = false;
    bool write(std::string op) {
        ops.push_back(std::move(op));
        return refuseFrom < 0 || writes_++ < refuseFrom;
    }
    int writes_ = 0;
};

// What each function does to the store for a card whose parameters are
// filed under `params` and whose named values under `others`.
std::vector<std::pair<std::string, std::vector<std::string>>> expectedConversations(
    const std::string& identity, const std::string& params, const std::string& others) {
    std::vector<std::string> save = {"WS |CompanyName=Quorvane Measurement Co.,Ltd.", "WS |CardType=TQX5903"};
    save.push_back("WI Device-0|DevicePhysID=" + identity.substr(0, identity.find(',')));
    save.push_back("WI Device-0|DeviceLgcID=" + identity.substr(identity.find(',') + 1));
    const std::array<int, 15> fieldOf = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 11, 13, 14, 15};
    std::vector<std::string> load;
    for (std::size_t i = 0; i < kOrderedNames.size(); ++i) {
        save.push_back("WI " + params + "|" + kOrderedNames[i] + "=" + std::to_string(fieldOf[i]));
        load.push_back("RI " + params + "|" + kOrderedNames[i]);
    }
    std::vector<std::string> reset = {"DS " + params};
    reset.insert(reset.end(), load.begin(), load.end());
    return {{"SaveParaAD", save},
            {"LoadParaAD", load},
            {"ResetParaAD", reset},
            {"SaveParaInt", {"WI " + others + "|Gain=-7"}},
            {"SaveParaString", {"WS " + others + "|Note=abc"}},
            {"LoadParaInt", {"RI " + others + "|Gain"}},
            {"LoadParaString", {"RS " + others + "|Note"}}};
}

void runFunction(const std::string& function, settings::SettingsStore& store, void* h) {
    ADPara record = numberedRecord();
    char buffer[16];
    if (function == "SaveParaAD") {
        EXPECT_EQ(settings::saveParaAD(store, h, record), 1);
    }
    if (function == "LoadParaAD") {
        EXPECT_EQ(settings::loadParaAD(store, h, record), 1);
    }
    if (function == "ResetParaAD") {
        EXPECT_EQ(settings::resetParaAD(store, h, record), 1);
    }
    if (function == "SaveParaInt") {
        EXPECT_EQ(settings::saveParaInt(store, h, "Gain", -7), 1);
    }
    if (function == "SaveParaString") {
        EXPECT_EQ(settings::saveParaString(store, h, "Note", "abc"), 1);
    }
    if (function == "LoadParaInt") {
        EXPECT_EQ(settings::loadParaInt(store, h, "Gain", 5), 5);
    }
    if (function == "LoadParaString") {
        EXPECT_EQ(settings::loadParaString(store, h, "Note", buffer, "d"), 1);
    }
}

using ParametersTest = testing::CardsTest;

TEST_F(ParametersTest, EachFunctionTalksToTheSectionsOfTheCardsIds) {
    driver.addCard(3).logicalIdAnswer = 1;
    void* h = card(0);
    for (const auto& [function, expected] : expectedConversations("3,1", "Device-3\\ADPara", "Device-1\\Others")) {
        SCOPED_TRACE(function);
        RecordingStore store;
        runFunction(function, store, h);
        EXPECT_EQ(store.ops, expected);
    }
    EXPECT_EQ(core::logSize(), 0u);
}

TEST_F(ParametersTest, AnUnidentifiedCardWorksOnTheSectionsOfIdZero) {
    driver.addCard(3).logicalIdAnswer = 1;
    int notAHandle = 0;
    const struct {
        const char* what;
        std::function<void*(testing::FakeDriver&)> handle;
    } cases[] = {
        {"null handle", [](testing::FakeDriver&) -> void* { return nullptr; }},
        {"all-ones handle", [](testing::FakeDriver&) -> void* { return device::invalidHandle(); }},
        {"foreign pointer", [&](testing::FakeDriver&) -> void* { return &notAHandle; }},
        {"ID request fails",
         [this](testing::FakeDriver& d) -> void* {
             void* h = card(0);
             d.failWhen([](const testing::Request& r) { return r.code == wire::kRequestCurrentId; }, 31);
             return h;
         }},
        // The logical ID was read before the status failed; it is not used.
        {"physical ID unreadable",
         [this](testing::FakeDriver& d) -> void* {
             void* h = card(0);
             d.failReads(3, 31);
             return h;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        driver.clearFailures();
        void* h = c.handle(driver);
        for (const auto& [function, expected] : expectedConversations("0,0", "Device-0\\ADPara", "Device-0\\Others")) {
            SCOPED_TRACE(function);
            RecordingStore store;
            runFunction(function, store, h);
            EXPECT_EQ(store.ops, expected);
        }
    }
}

TEST_F(ParametersTest, SaveParaADStopsAtTheFirstRefusedWrite) {
    driver.addCard(3).logicalIdAnswer = 1;
    void* h = card(0);
    const ADPara record = numberedRecord();
    for (int refused = 0; refused <= 19; ++refused) {
        SCOPED_TRACE(refused);
        RecordingStore store;
        store.refuseFrom = refused;
        driver.clearRequests();
        EXPECT_EQ(settings::saveParaAD(store, h, record), refused == 19 ? 1 : 0);
        EXPECT_EQ(store.ops.size(), static_cast<std::size_t>(std::min(refused + 1, 19)));
        // The card is asked for its IDs before the save's writes, which go
        // to the store as one unit.
        EXPECT_FALSE(driver.requests().empty());
    }
}

// A store that cannot be read (locked past its wait, unreadable) makes the
// loads fail, so that defaults never pass for what is stored; any one of the
// fifteen reads is enough, and a record read in part is not handed out.
TEST_F(ParametersTest, LoadsFailWhenTheStoreCouldNotBeRead) {
    driver.addCard(3).logicalIdAnswer = 1;
    void* h = card(0);
    for (int failing : {0, 7, 14, 15}) {
        SCOPED_TRACE(failing);
        RecordingStore store;
        store.failReadsFrom = failing;
        ADPara record = numberedRecord();
        EXPECT_EQ(settings::loadParaAD(store, h, record), failing == 15 ? 1 : 0);
        EXPECT_EQ(store.ops.size(), static_cast<std::size_t>(std::min(failing + 1, 15)));
        if (failing < 15) {
            EXPECT_EQ(std::memcmp(&record, &kDefaults, sizeof record), 0);
        }
    }
    RecordingStore unreadable;
    unreadable.failReadsFrom = 0;
    char buffer[8];
    EXPECT_EQ(settings::loadParaString(unreadable, h, "Note", buffer, "dflt"), 0);
    EXPECT_STREQ(buffer, "dflt");
    EXPECT_EQ(settings::loadParaInt(unreadable, h, "Runs", -4), -4);
    RecordingStore readable;
    EXPECT_EQ(settings::loadParaString(readable, h, "Note", buffer, "dflt"), 1);
}

// --- Against the real store file ------------------------------------------------------

void expectRecord(const ADPara& actual, const ADPara& expected) {
    EXPECT_EQ(std::memcmp(&actual, &expected, sizeof actual), 0);
}

TEST_F(SettingsTest, SaveLoadAndResetKeepEachCardsRecordApart) {
    driver.addCard(3).logicalIdAnswer = 1;
    driver.addCard(5).logicalIdAnswer = 0;
    void* first = card(0);
    void* second = card(1);

    ADPara record = numberedRecord();
    EXPECT_EQ(TQX5903_LoadParaAD(first, &record), 1);
    expectRecord(record, kDefaults);
    record = numberedRecord();
    EXPECT_EQ(TQX5903_ResetParaAD(first, &record), 1);
    expectRecord(record, kDefaults);

    ADPara extremes;
    std::int32_t* f = &extremes.CheckStsMode;
    const std::int32_t values[15] = {-5, INT32_MIN, INT32_MAX, -1, 1000000, 0, -1000, 65535, 7, 3, 1, 0, 2, -10, 1};
    std::copy(values, values + 15, f);
    const ADPara numbered = numberedRecord();
    EXPECT_EQ(TQX5903_SaveParaAD(second, &numbered), 1);
    EXPECT_EQ(TQX5903_SaveParaAD(first, &extremes), 1);
    EXPECT_EQ(TQX5903_SaveParaInt(first, "Gain", 4), 1);

    EXPECT_EQ(TQX5903_LoadParaAD(first, &record), 1);
    expectRecord(record, extremes);
    EXPECT_EQ(TQX5903_LoadParaAD(second, &record), 1);
    expectRecord(record, numbered);

    auto rows = this->rows();
    EXPECT_EQ(rows["|CompanyName"], "text:Quorvane Measurement Co.,Ltd.");
    EXPECT_EQ(rows["|CardType"], "text:TQX5903");
    EXPECT_EQ(rows["Device-0|DevicePhysID"], "integer:3");  // the card saved last
    EXPECT_EQ(rows["Device-0|DeviceLgcID"], "integer:1");
    EXPECT_EQ(rows["Device-3\\ADPara|CheckStsMode"], "integer:-5");
    EXPECT_EQ(rows["Device-3\\ADPara|ADMode"], "integer:-2147483648");
    EXPECT_EQ(rows["Device-5\\ADPara|TriggerType"], "integer:12");
    EXPECT_EQ(rows["Device-1\\Others|Gain"], "integer:4");
    EXPECT_EQ(rows.size(), 2u + 2u + 15u + 15u + 1u);

    // A reset removes only that card's parameter section.
    EXPECT_EQ(TQX5903_ResetParaAD(first, &record), 1);
    expectRecord(record, kDefaults);
    record = numberedRecord();
    EXPECT_EQ(TQX5903_LoadParaAD(first, &record), 1);
    expectRecord(record, kDefaults);
    const auto after = this->rows();
    for (const auto& [key, value] : rows) {
        if (key.rfind("Device-3\\ADPara|", 0) == 0)
            EXPECT_EQ(after.count(key), 0u) << key;
        else
            EXPECT_EQ(after.count(key) ? after.at(key) : "", value) << key;
    }

    // The store's directories are private to the user.
    for (const fs::path& dir : {storeFile().parent_path(), storeFile().parent_path().parent_path()}) {
        struct stat st {};
        ASSERT_EQ(stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    EXPECT_EQ(core::logSize(), 0u);
}

TEST_F(SettingsTest, NamedValues) {
    driver.addCard(3).logicalIdAnswer = 1;
    void* h = card(0);
    constexpr std::int32_t kIntDefault = -424242;
    const std::string kTextDefault = "<default>";
    const std::string gbk = "\xC9\xE8\xB1\xB8\xBE\xE4\xB1\xFA hDevice \x80\xFF\x7F";
    struct Save {
        const char* name;
        std::optional<std::int32_t> number;  // else the text
        std::string text;
    };
    const struct {
        const char* what;
        std::vector<Save> saves;
        const char* loadName;
        std::int32_t expectInt;
        std::string expectText;
    } cases[] = {
        {"never saved", {}, "Missing", kIntDefault, kTextDefault},
        {"negative integer", {{"Offset", -7, ""}}, "Offset", -7, kTextDefault},
        {"integer limits", {{"Low", INT32_MIN, ""}, {"Low", INT32_MAX, ""}}, "Low", INT32_MAX, kTextDefault},
        {"name in other letter case", {{"Gain", 5, ""}}, "gAIN", 5, kTextDefault},
        {"code-page bytes kept", {{"Title", std::nullopt, gbk}}, "Title", kIntDefault, gbk},
        {"non-ASCII name", {{"\xC9\xE8\xB1\xB8", 8, ""}}, "\xC9\xE8\xB1\xB8", 8, kTextDefault},
        {"empty text is a value", {{"Empty", std::nullopt, ""}}, "Empty", kIntDefault, ""},
        {"text replaces integer", {{"Shared", 9, ""}, {"Shared", std::nullopt, "nine"}}, "Shared", kIntDefault, "nine"},
        {"integer replaces text", {{"Both", std::nullopt, "ten"}, {"BOTH", 10, ""}}, "both", 10, kTextDefault},
        {"SQL is data",
         {{"x'); DROP TABLE entries; --", std::nullopt, "'; DELETE FROM entries; --"}},
         "x'); DROP TABLE entries; --",
         kIntDefault,
         "'; DELETE FROM entries; --"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const Save& s : c.saves) {
            if (s.number)
                EXPECT_EQ(TQX5903_SaveParaInt(h, s.name, *s.number), 1);
            else
                EXPECT_EQ(TQX5903_SaveParaString(h, s.name, s.text.c_str()), 1);
        }
        EXPECT_EQ(TQX5903_LoadParaInt(h, c.loadName, kIntDefault), c.expectInt);
        std::vector<char> buffer(256, '#');
        EXPECT_EQ(TQX5903_LoadParaString(h, c.loadName, buffer.data(), kTextDefault.c_str()), 1);
        EXPECT_EQ(std::string(buffer.data()), c.expectText);
    }
    // Every name went to the logical ID's section, none was lost to the SQL case.
    const auto rows = this->rows();
    for (const auto& [key, value] : rows) EXPECT_EQ(key.rfind("Device-1\\Others|", 0), 0u) << key;
    EXPECT_EQ(rows.size(), 9u);

    // The first spelling of a name stays the stored one.
    EXPECT_EQ(rows.count("Device-1\\Others|Both"), 1u);
}

TEST_F(SettingsTest, NullArgumentsTouchNothing) {
    driver.addCard(3);
    void* h = card(0);
    char buffer[32] = "unchanged";
    EXPECT_EQ(TQX5903_SaveParaAD(h, nullptr), 0);
    EXPECT_EQ(TQX5903_LoadParaAD(h, nullptr), 0);
    EXPECT_EQ(TQX5903_ResetParaAD(h, nullptr), 0);
    EXPECT_EQ(TQX5903_LoadParaString(h, "Name", nullptr, "d"), 0);
    EXPECT_TRUE(driver.requests().empty());
    // A null name or text still has the card identified first, as always.
    EXPECT_EQ(TQX5903_LoadParaInt(h, nullptr, -17), -17);
    EXPECT_EQ(TQX5903_SaveParaInt(h, nullptr, 1), 0);
    EXPECT_EQ(TQX5903_SaveParaString(h, nullptr, "x"), 0);
    EXPECT_EQ(TQX5903_SaveParaString(h, "Name", nullptr), 0);
    EXPECT_EQ(TQX5903_LoadParaString(h, nullptr, buffer, "default"), 1);
    EXPECT_STREQ(buffer, "default");
    EXPECT_EQ(TQX5903_LoadParaString(h, "Name", buffer, nullptr), 1);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(driver.requestsWithCode(wire::kRequestCurrentId).size(), 6u);
    EXPECT_TRUE(rows().empty());
}

// Every file under `dir` with its bytes, to tell that nothing was changed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::string bytes;
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        files[fs::relative(entry.path(), dir).string()] = entry.is_directory() ? "<dir>" : bytes;
    }
    return files;
}

TEST_F(SettingsTest, ABadStoreGivesDefaultsRefusesSavesAndStaysAsItWas) {
    driver.addCard(3).logicalIdAnswer = 1;
    void* h = card(0);
    const std::string storeName = "Quorvane/" + core::applicationKey() + ".sqlite3";
    const struct {
        const char* what;
        std::function<void(const fs::path& config)> spoil;
        std::uint32_t lastError;  // after a refused save; 0: any nonzero code
        bool needsNonRoot;        // root writes into read-only directories anyway
    } cases[] = {
        {"store file is a directory", [&](const fs::path& config) { fs::create_directories(config / storeName); },
         0, false},
        {"configuration directory is a file",
         [](const fs::path& config) { std::ofstream(config) << "not a directory"; },
         platform::kErrorPathNotFound, false},
        {"store directory is read-only",
         [](const fs::path& config) {
             fs::create_directories(config / "Quorvane");
             fs::permissions(config / "Quorvane", fs::perms::owner_read | fs::perms::owner_exec);
         },
         0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsNonRoot && geteuid() == 0) continue;
        testing::TempDir home;
        setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
        c.spoil(home.path() / "config");
        const auto before = snapshot(home.path());

        const ADPara numbered = numberedRecord();
        ADPara record = numberedRecord();
        platform::setLastError(0);
        EXPECT_EQ(TQX5903_SaveParaAD(h, &numbered), 0);
        if (c.lastError != 0)
            EXPECT_EQ(platform::lastError(), c.lastError);
        else
            EXPECT_NE(platform::lastError(), 0u);
        EXPECT_EQ(TQX5903_SaveParaInt(h, "Gain", 1), 0);
        EXPECT_EQ(TQX5903_SaveParaString(h, "Note", "text"), 0);
        EXPECT_EQ(TQX5903_LoadParaAD(h, &record), 1);
        expectRecord(record, kDefaults);
        record = numberedRecord();
        EXPECT_EQ(TQX5903_ResetParaAD(h, &record), 1);
        expectRecord(record, kDefaults);
        EXPECT_EQ(TQX5903_LoadParaInt(h, "Gain", -3), -3);
        char buffer[16];
        EXPECT_EQ(TQX5903_LoadParaString(h, "Note", buffer, "dflt"), 1);
        EXPECT_STREQ(buffer, "dflt");

        EXPECT_EQ(snapshot(home.path()), before);
    }
}

TEST_F(SettingsTest, AStoreFileRemovedWhileInUseIsMadeAgain) {
    void* h = device::invalidHandle();
    ASSERT_EQ(TQX5903_SaveParaInt(h, "Before", 1), 1);
    fs::remove_all(storeFile().parent_path());
    EXPECT_EQ(TQX5903_SaveParaInt(h, "After", 2), 1);
    EXPECT_EQ(TQX5903_LoadParaInt(h, "Before", 0), 0);
    EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"Device-0\\Others|After", "integer:2"}}));
}

TEST_F(SettingsTest, TheStoreFollowsTheUsersConfigurationDirectory) {
    void* h = device::invalidHandle();
    const std::string first = home_.path() / "first";
    const std::string second = home_.path() / "second";
    setenv("XDG_CONFIG_HOME", first.c_str(), 1);
    EXPECT_EQ(TQX5903_SaveParaInt(h, "Where", 1), 1);
    setenv("XDG_CONFIG_HOME", second.c_str(), 1);
    EXPECT_EQ(TQX5903_LoadParaInt(h, "Where", 0), 0);
    EXPECT_EQ(TQX5903_SaveParaInt(h, "Where", 2), 1);
    setenv("XDG_CONFIG_HOME", first.c_str(), 1);
    EXPECT_EQ(TQX5903_LoadParaInt(h, "Where", 0), 1);
    // With no configuration directory at all, $HOME/.config stands in.
    unsetenv("XDG_CONFIG_HOME");
    const char* oldHome = getenv("HOME");
    const std::string savedHome = oldHome != nullptr ? oldHome : "";
    setenv("HOME", second.c_str(), 1);
    EXPECT_EQ(TQX5903_SaveParaInt(h, "Where", 3), 1);
    EXPECT_TRUE(fs::exists(fs::path(second) / ".config" / "Quorvane" / (core::applicationKey() + ".sqlite3")));
    if (oldHome != nullptr)
        setenv("HOME", savedHome.c_str(), 1);
    else
        unsetenv("HOME");
}

}  // namespace
}  // namespace tqx
