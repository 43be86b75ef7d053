// The virtual card's firmware driven step by step: every call gives the time,
// so a test says exactly which samples exist when.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "wire/packet_layout.h"
#include "sim/card_model.h"

namespace tqx::sim {
namespace {

using Packet = std::array<std::uint8_t, wire::kPacketSize>;
constexpr Nanos kTick = 25;  // one period of the 40 MHz base clock
constexpr Nanos kMs = 1'000'000;

Packet packet(std::initializer_list<std::uint8_t> head) {
    Packet p{};
    std::copy(head.begin(), head.end(), p.begin());
    return p;
}

void put32(Packet& p, std::size_t at, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) p[at + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(v >> (8 * b));
}

struct Scan {
    int first = 0, last = 0;
    std::int32_t divider = 100;
    bool group = false;
    std::uint16_t loops = 1;
    std::int32_t groupTicks = 0;
    int triggerMode = 0, triggerDir = 0;
};

Packet paramPacket(const Scan& s, std::uint8_t command = wire::kCmdAdParams) {
    namespace ap = wire::adparam;
    Packet p = packet({command});
    p[ap::kFirstChannel] = static_cast<std::uint8_t>(s.first);
    p[ap::kLastChannel] = static_cast<std::uint8_t>(s.last);
    p[ap::kModeByte] = static_cast<std::uint8_t>((s.group ? 1 : 0) | (s.triggerMode & 3) << ap::kTriggerModeShift |
                                                 (s.triggerDir & 3) << ap::kTriggerDirShift);
    put32(p, ap::kDivider, static_cast<std::uint32_t>(s.divider));
    put32(p, ap::kTicks, static_cast<std::uint32_t>(s.groupTicks));
    p[ap::kLoops] = static_cast<std::uint8_t>(s.loops & 0xFF);
    p[ap::kLoops + 1] = static_cast<std::uint8_t>(s.loops >> 8);
    return p;
}

// The library's start sequence: the parameters, then the start packet that
// repeats them from byte 2 on.
void start(CardModel& card, const Scan& s, Nanos now) {
    Packet p = paramPacket(s);
    ASSERT_EQ(card.write(0, p.data(), p.size(), now), kAnswerOk);
    p[0] = wire::kCmdAdRun;
    p[1] = wire::adrun::kStart;
    ASSERT_EQ(card.write(0, p.data(), p.size(), now), kAnswerOk);
}

std::uint32_t writeDa(CardModel& card, int channel, int value, Nanos now) {
    const Packet setup = packet({1, 0, 0, static_cast<std::uint8_t>(channel | 8)});
    const Packet v = packet({1, static_cast<std::uint8_t>((value & 0xF) << 4), static_cast<std::uint8_t>(value >> 4),
                             static_cast<std::uint8_t>(channel)});
    const std::uint32_t a = card.write(1, setup.data(), setup.size(), now);
    return a != kAnswerOk ? a : card.write(1, v.data(), v.size(), now);
}

std::uint32_t writeDo(CardModel& card, std::uint16_t bits, Nanos now) {
    const Packet p = packet({wire::kCmdDigitalOut, static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8)});
    return card.write(1, p.data(), p.size(), now);
}

std::uint32_t setLevel(CardModel& card, int code, Nanos now) {
    const Packet p = packet({1, 0, static_cast<std::uint8_t>(code & 0xFF), static_cast<std::uint8_t>(code >> 8)});
    return card.write(1, p.data(), p.size(), now);
}

Packet status(CardModel& card, Nanos now) {
    Packet block{};
    EXPECT_EQ(card.readStatus(block, now), kAnswerOk);
    return block;
}

std::uint32_t counter(const Packet& status, int k) {
    const std::size_t at = wire::status::kCounter0 + static_cast<std::size_t>(k) * wire::status::kCounterStride;
    return std::uint32_t{status[at]} | std::uint32_t{status[at + 1]} << 8 | std::uint32_t{status[at + 2]} << 16 |
           std::uint32_t{status[at + 3]} << 24;
}

// Every word that exists at `now` (at most `max`).
std::vector<std::uint16_t> take(CardModel& card, Nanos now, std::size_t max = 1 << 20) {
    std::vector<std::uint16_t> words(max);
    const std::size_t bytes = card.readSamples(reinterpret_cast<std::uint8_t*>(words.data()), max * 2, now);
    words.resize(bytes / 2);
    return words;
}

int sineCode(int channel, std::uint64_t tick) {
    const double f = (channel - 7) * 100.0;
    return 2048 + static_cast<int>(std::lround(2047.0 * std::sin(2.0 * std::numbers::pi * f * tick / 40e6)));
}

// A packet that the card refuses leaves the card as it was.
TEST(CardModelTest, RefusedCommandsAnswerInvalidParameterAndChangeNothing) {
    struct Case {
        const char* name;
        std::int32_t pipe;
        Packet bytes;
        std::size_t length = wire::kPacketSize;
    };
    auto with = [](Packet p, std::size_t at, std::uint8_t v) {
        p[at] = v;
        return p;
    };
    const Packet doAll = packet({wire::kCmdDigitalOut, 0xFF, 0xFF});
    const Packet counter0 = packet({wire::kCmdCounter0, 0, 9, 0, 0, 0});
    const Packet config = packet({0x01, 0x1F, 0x00, 0x10});
    const Packet startRun = [] {
        Packet p = paramPacket({});
        p[0] = wire::kCmdAdRun;
        p[1] = wire::adrun::kStart;
        return p;
    }();
    const Case cases[] = {
        {"short write", 1, doAll, 511},
        {"long write", 1, doAll, 513},
        {"empty write", 1, doAll, 0},
        {"unknown code 4 on pipe 1", 1, packet({4, 0xFF, 0xFF})},
        {"unknown code 0 on pipe 1", 1, packet({0, 0xFF})},
        {"unknown code 3 on pipe 0", 0, doAll},
        {"write to the sample pipe", 2, doAll},
        {"write to the status pipe", 3, doAll},
        {"write to pipe 7", 7, doAll},
        {"digital outputs with a byte beyond the body", 1, with(doAll, 3, 1)},
        {"counter with a byte beyond the body", 1, with(counter0, 6, 1)},
        {"configuration with a byte beyond it", 1, with(config, 4, 1)},
        {"configuration with its last byte set", 1, with(config, 511, 1)},
        {"general command with byte 3 above 15", 1, packet({1, 0, 0x12, 0x10})},
        {"DA value with low bits in byte 1", 1, packet({1, 0x05, 0x20, 0x03})},
        {"AD run with action 2", 0, with(startRun, 1, 2)},
        {"AD start with a byte beyond the parameters", 0, with(startRun, 18, 1)},
        {"AD stop with a parameter byte", 0, packet({wire::kCmdAdRun, 0, 0, 0, 0, 1})},
        {"AD parameters with a byte beyond them", 0, with(paramPacket({}), 100, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CardModel card({.physicalId = 4}, /*paced=*/true);
        const Packet before = status(card, 0);
        EXPECT_EQ(card.write(c.pipe, c.bytes.data(), c.length, 0), kAnswerInvalidParameter);
        EXPECT_EQ(status(card, kMs), before);
        EXPECT_EQ(card.readyTime(2, kMs), kNever) << "no acquisition started";
    }
    CardModel card({}, true);
    EXPECT_EQ(card.write(1, config.data(), config.size(), 0), kAnswerOk);
    CardModel refusing({.refuseConfiguration = true}, true);
    EXPECT_EQ(refusing.write(1, config.data(), config.size(), 0), kAnswerDeviceFailure);
}

TEST(CardModelTest, StatusBlockCarriesIdentityOutputsAndCounters) {
    CardModel card({.physicalId = 200, .firmware = 0x030201}, true);
    ASSERT_EQ(writeDo(card, 0x8103, 0), kAnswerOk);
    const Packet load = packet({wire::kCmdCounter2, 0x0D, 0x04, 0x03, 0x02, 0x81});  // mode 13: ignored
    ASSERT_EQ(card.write(1, load.data(), load.size(), 0), kAnswerOk);
    const Packet s = status(card, 0);
    EXPECT_EQ(s[0], 0x03);
    EXPECT_EQ(s[1], 0x81);
    EXPECT_EQ(s[17], 200);
    EXPECT_EQ(s[18], 0x01);
    EXPECT_EQ(s[19], 0x02);
    EXPECT_EQ(s[20], 0x03);
    EXPECT_EQ(counter(s, 2), 0x81020304u);
    EXPECT_EQ(counter(s, 0), 1u) << "output 0 rose once";
    EXPECT_EQ(counter(s, 1), 1u);

    CardModel failing({.failStatus = true}, true);
    Packet block{};
    EXPECT_EQ(failing.readStatus(block, 0), kAnswerDeviceFailure);
}

TEST(CardModelTest, CountersCountRisingEdgesOfTheirDigitalOutput) {
    CardModel card({}, true);
    for (std::uint8_t code : {wire::kCmdCounter0, wire::kCmdCounter1, wire::kCmdCounter2}) {
        const Packet load = packet({code, 7, 0xFE, 0xFF, 0xFF, 0xFF});  // 2^32 - 2
        ASSERT_EQ(card.write(1, load.data(), load.size(), 0), kAnswerOk);
    }
    // Output 0 rises 3 times, output 1 twice, output 2 never; output 3 has no counter.
    for (const std::uint16_t bits : {0x0B, 0x0A, 0x0B, 0x08, 0x0B, 0x09, 0x08}) ASSERT_EQ(writeDo(card, bits, 0), kAnswerOk);
    const Packet s = status(card, 0);
    EXPECT_EQ(counter(s, 0), 1u) << "wraps past 2^32";
    EXPECT_EQ(counter(s, 1), 0u);
    EXPECT_EQ(counter(s, 2), 0xFFFFFFFEu);

    // A new value counts on from there; a reset clears all.
    const Packet load = packet({wire::kCmdCounter0, 0, 10});
    ASSERT_EQ(card.write(1, load.data(), load.size(), 0), kAnswerOk);
    ASSERT_EQ(writeDo(card, 0x01, 0), kAnswerOk);
    EXPECT_EQ(counter(status(card, 0), 0), 11u);
    card.reset(0);
    const Packet cleared = status(card, 0);
    EXPECT_EQ(counter(cleared, 0), 0u);
    EXPECT_EQ(cleared[0], 0);
}

// Words are channel << 12 | code: channels 0-7 read the analog outputs,
// 8-15 the sines at each sample's own tick.
TEST(CardModelTest, SampleWordsCarryChannelAndCode) {
    CardModel card({}, true);
    for (int c = 0; c < 8; ++c) ASSERT_EQ(writeDa(card, c, 0xF00 | c * 17, 0), kAnswerOk);
    const std::int32_t divider = 333;
    start(card, {.first = 0, .last = 15, .divider = divider}, 0);
    const std::size_t n = 4000;
    const std::vector<std::uint16_t> words = take(card, static_cast<Nanos>(n - 1) * divider * kTick, n);
    ASSERT_EQ(words.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        const int channel = static_cast<int>(i % 16);
        ASSERT_EQ(words[i] >> 12, channel) << i;
        const int expected = channel < 8 ? (0xF00 | channel * 17) : sineCode(channel, i * divider);
        ASSERT_EQ(words[i] & 0xFFF, expected) << i;
    }
    EXPECT_TRUE(take(card, static_cast<Nanos>(n - 1) * divider * kTick).empty()) << "the next sample is not due";
}

TEST(CardModelTest, ScanWrapsAfterChannelFifteenAndTakesLowFourBits) {
    CardModel card({}, true);
    start(card, {.first = 0x1E, .last = 0x21, .divider = 40}, 0);  // 14 to 1
    const auto words = take(card, 7 * 40 * kTick);
    ASSERT_EQ(words.size(), 8u);
    const int expected[] = {14, 15, 0, 1, 14, 15, 0, 1};
    for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(words[i] >> 12, expected[i]);
}

TEST(CardModelTest, DividerOfZeroOrBelowProducesNothing) {
    for (const std::int32_t divider : {0, -1, -13'333'333}) {
        SCOPED_TRACE(divider);
        for (const bool paced : {true, false}) {
            CardModel card({}, paced);
            start(card, {.divider = divider}, 0);
            EXPECT_TRUE(take(card, 1000 * kMs, 64).empty());
            EXPECT_EQ(card.readyTime(2, 1000 * kMs), kNever);
        }
    }
}

// Group mode: LoopsOfGroup scans one divider apart, then the pause.
TEST(CardModelTest, GroupModeScansThenPauses) {
    CardModel card({}, true);
    // 2 channels x 3 loops = 6 samples at ticks 0, 10, ..., 50; the next
    // group starts 6 x 10 + 1000 ticks after the first.
    start(card, {.first = 2, .last = 3, .divider = 10, .group = true, .loops = 3, .groupTicks = 1000}, 0);
    struct Step {
        std::uint64_t tick;
        std::size_t total;
    };
    const Step steps[] = {{0, 1}, {49, 5}, {50, 6}, {1000, 6}, {1059, 6}, {1060, 7}, {1110, 12}, {2120, 13}};
    std::size_t total = 0;
    for (const auto& s : steps) {
        const auto words = take(card, static_cast<Nanos>(s.tick) * kTick);
        for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(words[i] >> 12, 2 + static_cast<int>((total + i) % 2));
        total += words.size();
        EXPECT_EQ(total, s.total) << "at tick " << s.tick;
    }
    EXPECT_EQ(card.readyTime(2, 2120 * kTick), (2120 + 10) * kTick);
}

// TriggerMode 1 drops everything before the first scanned channel crosses
// the level; the crossing sample comes first.
TEST(CardModelTest, TriggerStartsTheStreamAtTheCrossing) {
    struct Case {
        int direction, level;
    };
    for (const Case c : {Case{0, 3072}, Case{1, 3072}, Case{0, 1000}, Case{1, 2048}}) {
        SCOPED_TRACE(testing::Message() << "direction " << c.direction << " level " << c.level);
        CardModel card({}, true);
        ASSERT_EQ(setLevel(card, c.level, 0), kAnswerOk);
        // Channel 8 (100 Hz) then 9, 1000 ticks apart: 200 scans per period.
        start(card, {.first = 8, .last = 9, .divider = 1000, .triggerMode = 1, .triggerDir = c.direction}, 0);
        const auto words = take(card, 10 * kMs);
        ASSERT_GE(words.size(), 8u);
        ASSERT_EQ(words[0] >> 12, 8);
        ASSERT_EQ(words[1] >> 12, 9);
        // Which scan the stream starts at, from its first four scans.
        auto startsAt = [&](std::uint64_t scan) {
            for (std::uint64_t k = 0; k < 8; ++k)
                if (sineCode(8 + static_cast<int>(k % 2), (2 * scan + k) * 1000) != (words[k] & 0xFFF)) return false;
            return true;
        };
        std::uint64_t scanIndex = 0;
        while (!startsAt(scanIndex)) ASSERT_LT(++scanIndex, 400u);
        ASSERT_GT(scanIndex, 0u);
        const int before = sineCode(8, 2 * (scanIndex - 1) * 1000), at = words[0] & 0xFFF;
        if (c.direction == 0) EXPECT_TRUE(before < c.level && at >= c.level) << before << " " << at;
        else EXPECT_TRUE(before > c.level && at <= c.level) << before << " " << at;
    }
}

TEST(CardModelTest, TriggerOnAWiredChannelWaitsForTheAnalogOutput) {
    for (const bool paced : {true, false}) {
        SCOPED_TRACE(paced);
        CardModel card({}, paced);
        ASSERT_EQ(writeDa(card, 0, 100, 0), kAnswerOk);
        ASSERT_EQ(setLevel(card, 2000, 0), kAnswerOk);
        start(card, {.first = 0, .last = 1, .divider = 40, .triggerMode = 1}, 0);
        EXPECT_TRUE(take(card, 50 * kMs, 64).empty());
        EXPECT_EQ(card.readyTime(2, 50 * kMs), kNever) << "nothing comes until the output changes";
        ASSERT_EQ(writeDa(card, 0, 3000, 50 * kMs), kAnswerOk);
        const auto words = take(card, 51 * kMs, 64);
        ASSERT_FALSE(words.empty());
        EXPECT_EQ(words[0], 0x0000 | 3000);
        EXPECT_EQ(words[1], 0x1000);
    }
}

// A trigger level of 0 mV (code 0x800) has the bytes of a DA setup of channel
// 0 with setup code 0, and a level of -9500 mV (code 0x066) those of channel
// 0's value 0x660. With another command of the same sender between them, the
// second is a trigger level too: output 0 keeps its value and the trigger
// fires at 0x066. Another sender's command between a setup and its value
// (a second thread starting an acquisition) leaves them an analog-output write.
TEST(CardModelTest, ALevelShapedLikeADaSetupIsALevelOnceAnotherCommandFollows) {
    const Packet stop = packet({wire::kCmdAdRun, wire::adrun::kStop});
    struct Between {
        const char* what;
        void (*send)(CardModel&, Nanos);
    };
    const Between betweens[] = {
        {"parameters",
         [](CardModel& card, Nanos now) {
             const Packet p = paramPacket({.first = 8, .last = 8});
             ASSERT_EQ(card.write(0, p.data(), p.size(), now), kAnswerOk);
         }},
        {"start and stop",
         [](CardModel& card, Nanos now) {
             start(card, {.first = 8, .last = 8}, now);
             const Packet p = packet({wire::kCmdAdRun, wire::adrun::kStop});
             ASSERT_EQ(card.write(0, p.data(), p.size(), now), kAnswerOk);
         }},
        {"digital outputs", [](CardModel& card, Nanos now) { ASSERT_EQ(writeDo(card, 1, now), kAnswerOk); }},
    };
    for (const bool paced : {true, false}) {
        for (const Between& between : betweens) {
            SCOPED_TRACE(testing::Message() << between.what << (paced ? ", paced" : ", unpaced"));
            CardModel card({}, paced);
            ASSERT_EQ(writeDa(card, 0, 100, 0), kAnswerOk);
            ASSERT_EQ(setLevel(card, 0x800, 0), kAnswerOk);
            between.send(card, 0);
            ASSERT_EQ(setLevel(card, 0x066, 0), kAnswerOk);

            start(card, {.first = 0, .last = 0, .divider = 40}, 10 * kMs);
            const auto output = take(card, 11 * kMs, 4);
            ASSERT_FALSE(output.empty());
            EXPECT_EQ(output[0], 100) << "output 0 kept its value";
            ASSERT_EQ(card.write(0, stop.data(), stop.size(), 11 * kMs), kAnswerOk);

            start(card, {.first = 0, .last = 0, .divider = 40, .triggerMode = 1}, 20 * kMs);
            EXPECT_TRUE(take(card, 21 * kMs, 4).empty()) << "100 is below the level";
            ASSERT_EQ(writeDa(card, 0, 0x70, 21 * kMs), kAnswerOk);
            const auto words = take(card, 22 * kMs, 4);
            ASSERT_FALSE(words.empty()) << "0x70 crosses the level 0x066";
            EXPECT_EQ(words[0], 0x70);
        }

        SCOPED_TRACE(testing::Message() << "another sender" << (paced ? ", paced" : ", unpaced"));
        CardModel card({}, paced);
        const Packet setup = packet({1, 0, 0, 0x08}), value = packet({1, 0, 0x66, 0});
        const Packet parameters = paramPacket({.first = 0, .last = 0, .divider = 40});
        ASSERT_EQ(card.write(1, setup.data(), setup.size(), 0, 1), kAnswerOk);
        ASSERT_EQ(card.write(0, parameters.data(), parameters.size(), 0, 2), kAnswerOk);
        ASSERT_EQ(card.write(1, value.data(), value.size(), 0, 1), kAnswerOk);
        start(card, {.first = 0, .last = 0, .divider = 40}, 10 * kMs);
        const auto output = take(card, 11 * kMs, 4);
        ASSERT_FALSE(output.empty());
        EXPECT_EQ(output[0], 0x660) << "the value reached output 0";
    }
}

// The card keeps 65,536 words; newer ones are dropped and status byte 14
// bit 0 says so until the next start.
TEST(CardModelTest, FullBufferDropsNewerSamplesAndFlagsOverrun) {
    CardModel card({}, true);
    start(card, {.first = 8, .last = 8, .divider = 40}, 0);  // 1 MHz
    EXPECT_EQ(status(card, 60 * kMs)[14] & 1, 0) << "60,000 words fit";
    const auto kept = take(card, 100 * kMs);
    ASSERT_EQ(kept.size(), CardModel::kBufferWords);
    for (std::size_t i = 0; i < kept.size(); i += 997) ASSERT_EQ(kept[i] & 0xFFF, sineCode(8, i * 40)) << "oldest kept";
    EXPECT_EQ(status(card, 100 * kMs)[14] & 1, 1);
    // What comes after the gap is what is due from the moment of the read.
    const auto next = take(card, 101 * kMs);
    ASSERT_FALSE(next.empty());
    EXPECT_LE(next.size(), 1001u);
    EXPECT_EQ(status(card, 101 * kMs)[14] & 1, 1);
    start(card, {.first = 8, .last = 8, .divider = 40}, 200 * kMs);
    EXPECT_EQ(status(card, 200 * kMs)[14] & 1, 0);
}

// A read larger than the card's buffer is handed samples as they come, not
// once the buffer is full: a reader that wakes up a while after the card
// says samples are ready still finds room left, at the card's top rate too.
// Every word arrives, in order, and the buffer never overruns.
TEST(CardModelTest, LargeReadsAreHandedSamplesBeforeTheBufferFills) {
    const Scan scan{.first = 0, .last = 15, .divider = 1};  // 40 MS/s
    CardModel paced({}, true), expected({}, false);
    start(paced, scan, 0);
    start(expected, scan, 0);
    const std::size_t readWords = std::size_t{1} << 20;
    const Nanos wakeUpDelay = kMs * 8 / 10;  // 32,000 samples at 40 MS/s
    std::vector<std::uint16_t> got(readWords), want(readWords);
    Nanos now = 0;
    for (int read = 0; read < 4; ++read) {
        std::size_t delivered = 0;
        while (delivered < readWords) {
            const std::size_t wanted = (readWords - delivered) * 2;
            const Nanos ready = paced.readyTime(wanted, now);
            ASSERT_NE(ready, kNever);
            now = std::max(now, ready) + wakeUpDelay;
            delivered += paced.readSamples(reinterpret_cast<std::uint8_t*>(got.data() + delivered), wanted, now) / 2;
        }
        ASSERT_EQ(expected.readSamples(reinterpret_cast<std::uint8_t*>(want.data()), readWords * 2, 0), readWords * 2);
        ASSERT_EQ(got, want) << "read " << read;
        ASSERT_EQ(status(paced, now)[14] & 1, 0) << "no sample dropped, read " << read;
    }
}

// A parameter packet during an acquisition takes effect at once; the
// stream goes on from where it was.
TEST(CardModelTest, ParametersDuringAnAcquisitionTakeEffectAtOnce) {
    CardModel card({}, true);
    start(card, {.first = 0, .last = 2, .divider = 40'000}, 0);  // 1 kHz
    EXPECT_EQ(take(card, 10 * kMs).size(), 11u);
    Packet fast = paramPacket({.first = 0, .last = 2, .divider = 267});
    ASSERT_EQ(card.write(0, fast.data(), fast.size(), 10 * kMs), kAnswerOk);
    const auto words = take(card, 20 * kMs);
    EXPECT_NEAR(static_cast<double>(words.size()), 10e6 / (267 * 25.0), 2.0);
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words[0] >> 12, 2) << "the scan goes on in channel order";
    // The cleared form stops the clock; the stop command ends waiting reads.
    const Packet cleared = packet({wire::kCmdAdParams});
    ASSERT_EQ(card.write(0, cleared.data(), cleared.size(), 20 * kMs), kAnswerOk);
    EXPECT_EQ(card.readyTime(2, 20 * kMs), kNever);
    const auto interruptions = card.interruptions();
    const Packet stop = packet({wire::kCmdAdRun, wire::adrun::kStop});
    ASSERT_EQ(card.write(0, stop.data(), stop.size(), 20 * kMs), kAnswerOk);
    EXPECT_NE(card.interruptions(), interruptions);
}

TEST(CardModelTest, ReleaseFormStartsAWaitingTriggerSoTheReadDrains) {
    CardModel card({}, true);
    ASSERT_EQ(setLevel(card, 4095, 0), kAnswerOk);  // never crossed by channel 0
    start(card, {.first = 0, .last = 0, .divider = 4000, .triggerMode = 1}, 0);
    EXPECT_TRUE(take(card, 5 * kMs).empty());
    const Packet release = paramPacket({.first = 0, .last = 0, .divider = 267});
    ASSERT_EQ(card.write(0, release.data(), release.size(), 5 * kMs), kAnswerOk);
    EXPECT_GT(take(card, 6 * kMs).size(), 100u);
}

TEST(CardModelTest, OddReadsSplitWordsAcrossReads) {
    CardModel card({}, false);
    start(card, {.first = 8, .last = 9, .divider = 100}, 0);
    std::vector<std::uint8_t> bytes(1001);
    std::size_t done = 0;
    for (const std::size_t piece : {1, 3, 2, 5, 990}) done += card.readSamples(bytes.data() + done, piece, 0);
    ASSERT_EQ(done, 1001u);
    for (std::size_t w = 0; w < 500; ++w) {
        const int word = bytes[2 * w] | bytes[2 * w + 1] << 8;
        ASSERT_EQ(word >> 12, 8 + static_cast<int>(w % 2)) << w;
        ASSERT_EQ(word & 0xFFF, sineCode(8 + static_cast<int>(w % 2), w * 100)) << w;
    }
}

// An unpaced card hands out its stream as fast as it is read, also without
// a copy; both ways give the same words.
TEST(CardModelTest, UnpacedStreamMatchesThePacedOne) {
    const Scan scan{.first = 6, .last = 11, .divider = 1234};
    CardModel paced({}, true), unpaced({}, false);
    for (CardModel* c : {&paced, &unpaced}) {
        ASSERT_EQ(writeDa(*c, 6, 0x123, 0), kAnswerOk);
        start(*c, scan, 0);
    }
    const std::size_t n = 300'000;
    const auto expected = take(paced, static_cast<Nanos>(n - 1) * 1234 * kTick, n);
    ASSERT_EQ(expected.size(), CardModel::kBufferWords);
    std::vector<std::uint16_t> got;
    while (got.size() < expected.size()) {
        SampleSpan span;
        const std::size_t want = std::min<std::size_t>(40'000, (expected.size() - got.size()) * 2);
        if (unpaced.takeSpan(want, span)) {
            const auto* w = reinterpret_cast<const std::uint16_t*>(span.bytes);
            got.insert(got.end(), w, w + span.length / 2);
        } else {
            const auto words = take(unpaced, 0, want / 2);
            ASSERT_FALSE(words.empty());
            got.insert(got.end(), words.begin(), words.end());
        }
    }
    EXPECT_EQ(got, expected);
}

TEST(CardModelTest, ResetAndUnplugEndTheAcquisition) {
    CardModel card({}, true);
    ASSERT_EQ(writeDa(card, 3, 777, 0), kAnswerOk);
    ASSERT_EQ(writeDo(card, 0xFFFF, 0), kAnswerOk);
    start(card, {.first = 3, .last = 3, .divider = 40}, 0);
    auto before = card.interruptions();
    card.reset(kMs);
    EXPECT_NE(card.interruptions(), before);
    EXPECT_TRUE(take(card, 2 * kMs).empty()) << "reset stops and empties the buffer";
    EXPECT_EQ(status(card, 2 * kMs)[1], 0);
    start(card, {.first = 3, .last = 3, .divider = 40}, 3 * kMs);
    const auto words = take(card, 3 * kMs);
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0], 0x3000) << "the analog output went back to 0";

    before = card.interruptions();
    card.unplug();
    EXPECT_TRUE(card.unplugged());
    EXPECT_NE(card.interruptions(), before);
    EXPECT_EQ(card.readyTime(2, 4 * kMs), kNever);
}

}  // namespace
}  // namespace tqx::sim
