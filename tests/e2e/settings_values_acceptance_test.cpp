// Named values as a user's program meets them, on every platform: saved and
// loaded through the real library, kept from one process to the next.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/host_acceptance.h"

namespace {

using namespace tqx::test::host;
using tqx::test::isHandle;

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
    EXPECT_EQ(storedValuesIn("Device-0\\Others"), 1u);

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
