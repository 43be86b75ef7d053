// Stored settings as a user's program meets them: the real library saves
// and loads, and the store is looked at directly, as a user would look at it
// (storeRows: the SQLite file on Linux, the registry on Windows).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/e2e/host_acceptance.h"

namespace {

using namespace tqx::test::host;
using tqx::test::isHandle;

// The rows of one section.
Rows sectionRows(const Rows& rows, const std::string& section) {
    Rows out;
    for (const auto& [key, value] : rows)
        if (key.compare(0, section.size() + 1, section + "|") == 0) out[key.substr(section.size() + 1)] = value;
    return out;
}

constexpr const char* kFieldNames[15] = {"CheckStsMode", "ADMode",        "FirstChannel", "LastChannel",
                                         "Frequency",    "InputRange",    "GroupInterval", "LoopsOfGroup",
                                         "Gains",        "TriggerMode",   "TriggerSource", "TriggerType",
                                         "TriggerDir",   "TrigWindow",    "GroundingMode"};

std::int32_t* fields(ADPara& p) { return &p.CheckStsMode; }

bool sameRecord(const ADPara& a, const ADPara& b) { return std::memcmp(&a, &b, sizeof a) == 0; }


TEST_F(HostTest, ParametersGoUnderThePhysicalIdAndNamedValuesUnderTheLogicalId) {
    serve({"--card", "5", "--card", "3"});
    TQX5903_HANDLE five = open(0), three = open(1);
    ASSERT_TRUE(isHandle(five) && isHandle(three));

    ADPara saved{};
    for (int i = 0; i < 15; ++i) fields(saved)[i] = (i % 2 == 0 ? -1 : 1) * (1000 * i + 7);
    saved.Frequency = INT32_MIN;
    ASSERT_EQ(TQX5903_SaveParaAD(three, &saved), 1);
    ASSERT_EQ(TQX5903_SaveParaInt(three, "Runs", -12), 1);

    Rows rows = storeRows(storePath());
    EXPECT_EQ(sectionRows(rows, ""), (Rows{{"CardType", "t:TQX5903"}, {"CompanyName", "t:Quorvane Measurement Co.,Ltd."}}));
    EXPECT_EQ(sectionRows(rows, "Device-0"), (Rows{{"DeviceLgcID", "i:1"}, {"DevicePhysID", "i:3"}}));
    Rows expected;
    for (int i = 0; i < 15; ++i) expected[kFieldNames[i]] = "i:" + std::to_string(fields(saved)[i]);
    EXPECT_EQ(sectionRows(rows, "Device-3\\ADPara"), expected);
    EXPECT_EQ(sectionRows(rows, "Device-1\\Others"), (Rows{{"Runs", "i:-12"}}));
    EXPECT_EQ(rows.size(), 2u + 2u + 15u + 1u);

    // The record comes back whole for that card, by any handle of it; the
    // other card has none.
    ADPara loaded{};
    TQX5903_HANDLE again = TQX5903_CreateDeviceEx(3);
    ASSERT_TRUE(isHandle(again));
    handles_.push_back(again);
    EXPECT_EQ(TQX5903_LoadParaAD(again, &loaded), 1);
    EXPECT_TRUE(sameRecord(loaded, saved));
    EXPECT_EQ(TQX5903_LoadParaAD(five, &loaded), 1);
    EXPECT_TRUE(sameRecord(loaded, defaults()));
    EXPECT_EQ(TQX5903_LoadParaInt(five, "Runs", -1), -1);

    // A reset takes only that card's parameters away.
    std::memset(&loaded, 0x7f, sizeof loaded);
    EXPECT_EQ(TQX5903_ResetParaAD(three, &loaded), 1);
    EXPECT_TRUE(sameRecord(loaded, defaults()));
    rows = storeRows(storePath());
    EXPECT_TRUE(sectionRows(rows, "Device-3\\ADPara").empty());
    EXPECT_EQ(rows.size(), 2u + 2u + 1u);
    EXPECT_EQ(TQX5903_LoadParaAD(three, &loaded), 1);
    EXPECT_TRUE(sameRecord(loaded, defaults()));
    EXPECT_EQ(TQX5903_ResetParaAD(five, &loaded), 1) << "nothing to delete";
    EXPECT_EQ(TQX5903_LoadParaInt(three, "Runs", 0), -12);
}

TEST_F(HostTest, CardsThatCannotBeIdentifiedUseTheSectionsOfIdZero) {
    serve({"--card", "6,fail-status", "--card", "9"});
    TQX5903_HANDLE unreadable = open(0), nine = open(1);
    ASSERT_TRUE(isHandle(unreadable) && isHandle(nine));
    TQX5903_HANDLE released = TQX5903_CreateDevice(1);
    ASSERT_TRUE(isHandle(released));
    ASSERT_EQ(TQX5903_ReleaseDevice(released), 1);
    ASSERT_EQ(TQX5903_SaveParaInt(nine, "Owner", 9), 1);

    const std::string before = lookup("TQX5903_GetDeviceCurrentID");
    struct Case {
        const char* what;
        TQX5903_HANDLE h;
    };
    const Case cases[] = {{"null", nullptr},           {"all ones", TQX5903_INVALID_HANDLE},
                          {"made up", handleFrom(0x1234)}, {"released", released},
                          {"status unreadable", unreadable}};
    std::int32_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ADPara p = defaults();
        p.Gains = ++n;
        ASSERT_EQ(TQX5903_SaveParaAD(c.h, &p), 1);
        ASSERT_EQ(TQX5903_SaveParaInt(c.h, "Count", n), 1);
        const Rows rows = storeRows(storePath());
        EXPECT_EQ(sectionRows(rows, "Device-0"), (Rows{{"DeviceLgcID", "i:0"}, {"DevicePhysID", "i:0"}}));
        EXPECT_EQ(sectionRows(rows, "Device-0\\ADPara")["Gains"], "i:" + std::to_string(n));
        EXPECT_EQ(sectionRows(rows, "Device-0\\Others")["Count"], "i:" + std::to_string(n));
        EXPECT_EQ(TQX5903_LoadParaInt(c.h, "Owner", -1), -1) << "not the named values of logical ID 1";
        ADPara loaded{};
        EXPECT_EQ(TQX5903_LoadParaAD(c.h, &loaded), 1);
        EXPECT_EQ(loaded.Gains, n);
    }
    EXPECT_EQ(lookup("TQX5903_GetDeviceCurrentID"), before) << "an invalid handle is not logged";

    // A card that has gone fails the ID request, which is logged; the values
    // still go to ID 0.
    sim_->kill();
    std::uint32_t code = 0;
    EXPECT_EQ(TQX5903_SaveParaInt(nine, "Count", 77), 1);
    EXPECT_EQ(lookup("TQX5903_GetDeviceCurrentID", &code), "Device handle is invalid ...[TQX5903_GetDeviceCurrentID]");
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(sectionRows(storeRows(storePath()), "Device-0\\Others")["Count"], "i:77");
    EXPECT_EQ(sectionRows(storeRows(storePath()), "Device-1\\Others"), (Rows{{"Owner", "i:9"}}));
}

// Physical ID 0: Device-0 holds the identity values, the card's named
// values and, below it, its parameters; a reset takes only the parameters.
TEST_F(HostTest, AResetOfPhysicalIdZeroLeavesTheRestOfDeviceZero) {
    serve({"--card", "0"});
    TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    ADPara p = defaults();
    p.TriggerDir = -2;
    ASSERT_EQ(TQX5903_SaveParaAD(h, &p), 1);
    ASSERT_EQ(TQX5903_SaveParaString(h, "Note", "kept"), 1);
    ASSERT_EQ(sectionRows(storeRows(storePath()), "Device-0\\ADPara").size(), 15u);
    EXPECT_EQ(TQX5903_ResetParaAD(h, &p), 1);
    EXPECT_TRUE(sameRecord(p, defaults()));
    const Rows rows = storeRows(storePath());
    EXPECT_TRUE(sectionRows(rows, "Device-0\\ADPara").empty());
    EXPECT_EQ(sectionRows(rows, "Device-0"), (Rows{{"DeviceLgcID", "i:0"}, {"DevicePhysID", "i:0"}}));
    EXPECT_EQ(sectionRows(rows, "Device-0\\Others"), (Rows{{"Note", "t:kept"}}));
    EXPECT_EQ(sectionRows(rows, "").size(), 2u);
}

TEST_F(HostTest, NamedValuesShareOneNameAcrossKindsAndLetterCase) {
    serve({"--card", "4"});
    TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    char buffer[64];
    const std::string gbk = "\xC9\xE8\xB1\xB8 caf\xE9";

    ASSERT_EQ(TQX5903_SaveParaInt(h, "Gain", 5), 1);
    EXPECT_EQ(TQX5903_LoadParaInt(h, "GAIN", 0), 5);
    ASSERT_EQ(TQX5903_LoadParaString(h, "gain", buffer, "text default"), 1);
    EXPECT_STREQ(buffer, "text default") << "an integer is no text";

    ASSERT_EQ(TQX5903_SaveParaString(h, "gAIN", gbk.c_str()), 1);
    EXPECT_EQ(TQX5903_LoadParaInt(h, "Gain", -3), -3) << "the text replaced the integer";
    ASSERT_EQ(TQX5903_LoadParaString(h, "GAIN", buffer, ""), 1);
    EXPECT_EQ(std::string(buffer), gbk) << "bytes kept as written";
    EXPECT_EQ(sectionRows(storeRows(storePath()), "Device-0\\Others").size(), 1u);

    ASSERT_EQ(TQX5903_SaveParaString(h, "Empty", ""), 1);
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(TQX5903_LoadParaString(h, "Empty", buffer, "not this"), 1);
    EXPECT_STREQ(buffer, "");
    ASSERT_EQ(TQX5903_LoadParaString(h, "Never", buffer, "fallback"), 1);
    EXPECT_STREQ(buffer, "fallback");
    EXPECT_EQ(TQX5903_LoadParaInt(h, "Never", INT32_MIN), INT32_MIN);

    // A name is data, never part of a statement.
    const char* odd = "x'); DROP TABLE entries; --";
    ASSERT_EQ(TQX5903_SaveParaInt(h, odd, 1), 1);
    EXPECT_EQ(TQX5903_LoadParaInt(h, odd, 0), 1);
    EXPECT_EQ(TQX5903_LoadParaInt(h, "Gain", 0), 0) << "still a text";
}

TEST_F(HostTest, StoredValuesOutliveTheProcessThatSavedThem) {
    serve({"--card", "5", "--card", "3"});
    const fs::path dir = makeDir("child");
    {
        Child child({"card", "1", "saveint", "Runs", "41"}, dir);
        std::string out;
        ASSERT_EQ(child.finish(&out), 0);
        EXPECT_EQ(out, "card 1\nsaveint 1\n");
    }
    TQX5903_HANDLE h = open(1);
    ASSERT_TRUE(isHandle(h));
    EXPECT_EQ(TQX5903_LoadParaInt(h, "RUNS", 0), 41);
    ASSERT_EQ(TQX5903_SaveParaInt(h, "runs", 42), 1);
    Child child({"card", "1", "loadint", "Runs", "-1", "card", "0", "loadint", "Runs", "-1"}, dir);
    std::string out;
    ASSERT_EQ(child.finish(&out), 0);
    EXPECT_EQ(out, "card 1\nloadint 42\ncard 1\nloadint -1\n");
}

}  // namespace
