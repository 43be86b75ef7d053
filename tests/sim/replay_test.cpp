// Recordings played on the virtual card's inputs: the hold on the card's own
// clock, looping or once, the channels they play on, a trigger on a replayed
// input, and the CSV files a replay refuses (HDF5 files are tested end to
// end in python/tests/test_recordings.py).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "wire/packet_layout.h"
#include "sim/card_model.h"
#include "sim/replay.h"

namespace tqx::sim {
namespace {

using Packet = std::array<std::uint8_t, wire::kPacketSize>;
constexpr Nanos kTick = 25;

class ReplayTest : public testing::Test {
protected:
    void TearDown() override { std::filesystem::remove(path_); }

    // A CSV file with `text`, as the tool would name it. The test's own name
    // keeps the file apart from those of tests running in other processes.
    std::string csv(const std::string& text) {
        path_ = (std::filesystem::temp_directory_path() /
                 ("tqx5903-replay-" +
                  std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + ".csv"))
                    .string();
        std::ofstream(path_, std::ios::binary) << text;
        return path_;
    }

    std::string path_;
};

// Three scans of channels 8 and 9, 100 us apart (4000 ticks), in codes.
constexpr const char* kThreeScans = "time_s,ch8_code,ch9_code\n0.0256,100,200\n0.0257,101,201\n0.0258,102,202\n";

TEST_F(ReplayTest, EachScanIsHeldForItsPeriodThenTheRecordingLoopsOrHoldsItsLastCode) {
    std::string error;
    const auto looping = Replay::load(csv(kThreeScans), -1, false, error);
    ASSERT_TRUE(looping) << error;
    EXPECT_EQ(looping->periodTicks(), 4000u);
    EXPECT_EQ(looping->scans(), 3u);
    const auto once = Replay::load(path_, -1, true, error);
    ASSERT_TRUE(once) << error;
    struct Case {
        std::uint64_t tick;
        int looping8, once8, once9;
    };
    for (const Case c : {Case{0, 100, 100, 200}, Case{3999, 100, 100, 200}, Case{4000, 101, 101, 201},
                         Case{11999, 102, 102, 202}, Case{12000, 100, 102, 202}, Case{16000, 101, 102, 202},
                         Case{4000 * 3000 + 8000, 102, 102, 202}}) {
        SCOPED_TRACE(c.tick);
        EXPECT_EQ(looping->code(8, c.tick), c.looping8);
        EXPECT_EQ(once->code(8, c.tick), c.once8);
        EXPECT_EQ(once->code(9, c.tick), c.once9);
    }
    EXPECT_FALSE(looping->code(10, 0));
    EXPECT_FALSE(looping->code(2, 0));
}

TEST_F(ReplayTest, ReplayAtMovesTheChannelsAndVoltsBecomeTheirCodes) {
    std::string error;
    // -10 V is code 0, 0 V 2048, +9.9951171875 V 4095.
    const auto replay = Replay::load(csv("time_s,ch8_V,ch9_V\n0,-10,0\n0.5,9.9951171875,0.0048828125\n"), 2,
                                     false, error);
    ASSERT_TRUE(replay) << error;
    EXPECT_EQ(replay->periodTicks(), 20'000'000u);
    EXPECT_EQ(replay->code(2, 0), 0);
    EXPECT_EQ(replay->code(3, 0), 2048);
    EXPECT_EQ(replay->code(2, 20'000'000), 4095);
    EXPECT_EQ(replay->code(3, 20'000'000), 2049);
    EXPECT_FALSE(replay->code(8, 0));
}

TEST_F(ReplayTest, FilesThatCannotBeReplayedAreRefusedWithTheReason) {
    struct Case {
        const char* text;
        int at;
        const char* reason;
    };
    const Case cases[] = {
        {"", -1, "not a CSV file of tqx5903 acquire"},
        {"t,ch8_V\n0,1\n1,1\n", -1, "not a CSV file of tqx5903 acquire"},
        {"time_s,volts\n0,1\n1,1\n", -1, "column 'volts' is not a channel's"},
        {"time_s,ch8_V,ch9_code\n0,1,1\n1,1,1\n", -1, "column 'ch9_code' is not a channel's"},
        {"time_s,ch8_code\n0,100\n", -1, "at least two scans"},
        {"time_s,ch8_code\n0,100\n1,x\n", -1, "line 3 holds 'x', not a number"},
        {"time_s,ch8_code\n0,100\n1,100,3\n", -1, "line 3 has 3 values, not 2"},
        {"time_s,ch8_code\n0,100\n1,4096\n", -1, "4096, which is not a 12-bit code"},
        {"time_s,ch8_V\n0,0.001\n1,0\n", -1, "0.001 V, which is not the voltage of a 12-bit code"},
        {"time_s,ch8_code\n0,1\n1,1\n3,1\n", -1, "not evenly spaced in time (line 3)"},
        {"time_s,ch8_code\n0,1\n0,1\n", -1, "not evenly spaced"},
        {"time_s,ch8_code\n0,1\n1e-9,1\n", -1, "not one the card's 40 MHz clock can play"},
        {"time_s,ch16_code\n0,1\n1,1\n", -1, "channel 16, and the card has inputs 0 to 15"},
        {"time_s,ch8_code,ch8_code\n0,1,1\n1,1,1\n", -1, "channel 8 twice"},
        {kThreeScans, 15, "2 channels do not fit on inputs 15 to 15"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(Replay::load(csv(c.text), c.at, false, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    std::string error;
    EXPECT_FALSE(Replay::load("/nonexistent/run.csv", -1, false, error));
    EXPECT_EQ(error, "cannot open it");
}

// The card plays the recording on its wired input 2 instead of analog
// output 2, and a trigger on that input finds the recording's crossing.
TEST_F(ReplayTest, TheCardPlaysTheRecordingOnItsInputAndTriggersOnIt) {
    std::string error;
    CardOptions options;
    options.replay = Replay::load(csv("time_s,ch8_code\n0,1000\n0.0001,1000\n0.0002,3000\n0.0003,3000\n"), 2,
                                  false, error);
    ASSERT_TRUE(options.replay) << error;
    for (const int triggerMode : {0, 1}) {
        SCOPED_TRACE(triggerMode);
        CardModel card(options, /*paced=*/true);
        namespace ap = wire::adparam;
        // Channel 2 then 3, one sample per 2000 ticks: one scan per recorded scan.
        Packet p{};
        p[0] = wire::kCmdAdParams;
        p[ap::kFirstChannel] = 2;
        p[ap::kLastChannel] = 3;
        p[ap::kModeByte] = static_cast<std::uint8_t>(triggerMode << ap::kTriggerModeShift);
        p[ap::kDivider] = 2000 & 0xFF;
        p[ap::kDivider + 1] = 2000 >> 8;
        ASSERT_EQ(card.write(0, p.data(), p.size(), 0), kAnswerOk);
        p[0] = wire::kCmdAdRun;
        p[1] = wire::adrun::kStart;
        ASSERT_EQ(card.write(0, p.data(), p.size(), 0), kAnswerOk);
        std::vector<std::uint16_t> words(16);
        const Nanos now = 2000 * 16 * kTick;
        words.resize(card.readSamples(reinterpret_cast<std::uint8_t*>(words.data()), words.size() * 2, now) / 2);
        ASSERT_GE(words.size(), 4u);
        std::vector<std::uint16_t> expected = {2 << 12 | 1000, 3 << 12, 2 << 12 | 1000, 3 << 12,
                                               2 << 12 | 3000, 3 << 12, 2 << 12 | 3000, 3 << 12};
        // With the trigger at mid-scale the stream starts at the rising crossing.
        if (triggerMode == 1) expected.erase(expected.begin(), expected.begin() + 4);
        words.resize(std::min(words.size(), expected.size()));
        expected.resize(words.size());
        EXPECT_EQ(words, expected);
    }
}

}  // namespace
}  // namespace tqx::sim
