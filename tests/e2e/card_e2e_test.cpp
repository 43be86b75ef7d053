// The real shared library against the cards of `tqx5903 sim`: every call
// goes through the exported functions, every request through the card
// sockets or, in the Usb variant of each test, through libusb to the same
// card emulated on a USB bus.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TQX5903.h"
#include "testkit/scan_record.h"
#include "tests/e2e/served_cards.h"
#include "tests/e2e/sim_process.h"

namespace {

using tqx::test::scanRecord;
using tqx::test::SimProcess;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kDeviceNotConnected = 1167;
constexpr double kBaseClockHz = 40e6;
// The one message of the library stored in GBK.
constexpr char kGbkHandleInvalid[] = "\xC9\xE8\xB1\xB8\xBE\xE4\xB1\xFA" "hDevice" "\xCE\xDE\xD0\xA7";

using tqx::test::isHandle;

long msSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

using CardTest = tqx::test::CardsOverEachTransport;
using SocketCardTest = tqx::test::ServedCardsTest;
using tqx::test::Transport;
INSTANTIATE_TEST_SUITE_P(, CardTest, tqx::test::kEachTransport, tqx::test::transportName);

// The test signal of channels 8-15 at base-clock tick `tick`.
int sineCode(int channel, std::uint64_t tick) {
    const double f = (channel - 7) * 100.0;
    return 2048 + static_cast<int>(std::lround(2047.0 * std::sin(2.0 * std::numbers::pi * f * tick / kBaseClockHz)));
}

std::uint32_t lastErrorOf(const char* function, std::string* message = nullptr) {
    char buffer[256] = {};
    const std::uint32_t code = TQX5903_GetLastErrorEx(function, buffer);
    if (message != nullptr) *message = buffer;
    return code;
}

TEST_P(CardTest, OpensByLogicalAndByPhysicalId) {
    if (!serve({"--card", "5", "--card", "3,firmware=0x020304"})) return;
    struct Expected {
        int logical, physical;
        std::uint32_t firmware;
    };
    const Expected cards[] = {{0, 5, 0x010000}, {1, 3, 0x020304}};
    for (const auto& c : cards) {
        SCOPED_TRACE(c.logical);
        for (TQX5903_HANDLE h : {open(c.logical), openPhysical(c.physical)}) {
            ASSERT_TRUE(isHandle(h));
            std::int32_t logical = -1, physical = -1;
            ASSERT_EQ(TQX5903_GetDeviceCurrentID(h, &logical, &physical), 1);
            EXPECT_EQ(logical, c.logical);
            EXPECT_EQ(physical, c.physical);
            std::uint32_t firmware = 0, fixed = 0;
            ASSERT_EQ(TQX5903_GetDevVersion(h, &firmware, &fixed), 1);
            EXPECT_EQ(firmware, c.firmware);
            EXPECT_EQ(TQX5903_GetDeviceCount(h), 2);
        }
    }
    EXPECT_EQ(TQX5903_CreateDevice(2), TQX5903_INVALID_HANDLE);
    EXPECT_EQ(TQX5903_CreateDeviceEx(7), TQX5903_INVALID_HANDLE);
    std::string message;
    lastErrorOf("TQX5903_CreateDeviceEx", &message);
    EXPECT_EQ(message, "the device that the physical ID is 7 don't exist[TQX5903_CreateDeviceEx]");
}

TEST_P(CardTest, DigitalOutputsReadBackAndDriveTheCounters) {
    if (!serve({"--card", "1"})) return;
    TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    const std::uint32_t start[3] = {100, 0xFFFFFFFF, 7};
    for (int k = 0; k < 3; ++k) ASSERT_EQ(TQX5903_SetDeviceCNT(h, 13, static_cast<std::int32_t>(start[k]), k), 1);

    // Outputs 0-2 over the sequence below rise 2, 2 and 1 times.
    const std::uint16_t sequence[] = {0x0001, 0x0003, 0x0000, 0xFFFF, 0x8006, 0xA5C3};
    for (const std::uint16_t pattern : sequence) {
        std::uint8_t out[16], in[16];
        for (int k = 0; k < 16; ++k) out[k] = static_cast<std::uint8_t>((pattern >> k & 1) | 2);  // bit 0 counts
        ASSERT_EQ(TQX5903_SetDeviceDO(h, out), 1);
        std::memset(in, 0xEE, sizeof in);
        ASSERT_EQ(TQX5903_GetDeviceDI(h, in), 1);
        for (int k = 0; k < 16; ++k) EXPECT_EQ(in[k], pattern >> k & 1) << "pattern " << pattern << " input " << k;
    }
    // Output 0 rises with 0x0001, 0xFFFF and 0xA5C3; output 1 with 0x0003
    // and 0xFFFF; output 2 with 0xFFFF only.
    const std::uint32_t edges[3] = {3, 2, 1};
    for (int k = 0; k < 3; ++k) {
        std::uint32_t value = 0;
        ASSERT_EQ(TQX5903_GetDeviceCNT(h, &value, k), 1);
        EXPECT_EQ(value, start[k] + edges[k]) << "counter " << k;  // wraps for counter 1
    }
    // Commands the card refuses fail (the virtual card answers 87; a USB
    // card stalls the endpoint, 31) and leave the handle usable.
    std::uint8_t command[512] = {3, 0xFF, 0xFF};
    std::uint32_t count = 0;
    EXPECT_EQ(BulkWrite(h, 1, command, 100, &count), 0);
    EXPECT_EQ(lastErrorOf("BulkWrite"), GetParam() == Transport::Usb ? 31u : 87u);
    EXPECT_EQ(BulkWrite(h, 9, command, 512, &count), 0);
    EXPECT_EQ(lastErrorOf("BulkWrite"), 87u);

    ASSERT_EQ(TQX5903_ResetDevice(h), 1);
    std::uint8_t in[16];
    ASSERT_EQ(TQX5903_GetDeviceDI(h, in), 1);
    for (const auto bit : in) EXPECT_EQ(bit, 0);
    std::uint32_t value = 1;
    ASSERT_EQ(TQX5903_GetDeviceCNT(h, &value, 0), 1);
    EXPECT_EQ(value, 0u);
}

// Channels 0-7 read the analog outputs, 8-15 the test sines at each sample's
// own time; the words come in scan order with their channel in the top bits.
TEST_P(CardTest, AcquiresChannelsZeroToElevenWithTagsAndCodes) {
    if (!serve({"--card", "1"})) return;
    TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    std::array<int, 8> da{};
    for (int c = 0; c < 8; ++c) {
        da[static_cast<std::size_t>(c)] = (c * 517 + 100) & 0xFFF;
        ASSERT_EQ(TQX5903_WriteDeviceDA(h, c & 7, da[static_cast<std::size_t>(c)] + 0x1000, c + 8), 1);  // low bits count
    }
    const int frequency = 400000;  // divider 100
    const ADPara p = scanRecord(0, 11, frequency);
    ASSERT_EQ(TQX5903_InitDeviceAD(h, &p), 1);
    std::vector<std::uint16_t> words(2400);
    std::uint32_t got = 0;
    ASSERT_EQ(TQX5903_ReadDeviceAD(h, words.data(), static_cast<std::uint32_t>(words.size()), &got), 1);
    ASSERT_EQ(got, words.size());
    EXPECT_EQ(TQX5903_ReleaseDeviceAD(h), 1);

    // The library read and discarded the first 512 words.
    const std::uint64_t divider = 40'000'000 / frequency;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::uint64_t n = 512 + i;
        const int channel = static_cast<int>(n % 12);
        ASSERT_EQ(words[i] >> 12, channel) << "word " << i;
        const int code = words[i] & 0xFFF;
        if (channel < 8) {
            ASSERT_EQ(code, da[static_cast<std::size_t>(channel)]) << "word " << i;
        } else {
            ASSERT_NEAR(code, sineCode(channel, n * divider), 1) << "word " << i;
        }
    }
    std::uint8_t status[512];
    std::uint32_t count = 0;
    ASSERT_EQ(BulkRead(h, 3, status, sizeof status, &count), 1);
    EXPECT_EQ(status[14] & 1, 0) << "no samples were dropped";
}

// The stream starts at the first sample of channel 8 that crosses the
// level; the phase of what arrives tells where it started.
TEST_P(CardTest, TriggerStartsOnTheCrossing) {
    if (!serve({"--card", "1"})) return;
    TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    struct Case {
        int direction, levelMv;
    };
    for (const Case c : {Case{0, 5000}, Case{1, 5000}, Case{0, -3000}}) {
        SCOPED_TRACE(c.direction);
        SCOPED_TRACE(c.levelMv);
        ASSERT_EQ(TQX5903_SetDeviceTrigLevel(h, c.levelMv), 1);
        const int level = (c.levelMv + 10000) * 2048 / 10000;
        ADPara p = scanRecord(8, 8, 100000);  // 1000 samples per period of the 100 Hz sine
        p.TriggerMode = 1;
        p.TriggerDir = c.direction;
        ASSERT_EQ(TQX5903_InitDeviceAD(h, &p), 1);
        std::vector<std::uint16_t> words(200);
        std::uint32_t got = 0;
        ASSERT_EQ(TQX5903_ReadDeviceAD(h, words.data(), 200, &got), 1);
        ASSERT_EQ(TQX5903_ReleaseDeviceAD(h), 1);

        // Sample k of the acquisition falls at tick 400 k. Find the phase at
        // which the words (512 after the first delivered one) fit the sine.
        int start = -1;
        for (int phase = 0; phase < 1000 && start < 0; ++phase) {
            bool fits = true;
            for (std::size_t i = 0; i < words.size() && fits; ++i)
                fits = std::abs((words[i] & 0xFFF) - sineCode(8, 400ull * (phase + 512 + i))) <= 1;
            if (fits) start = phase;
        }
        ASSERT_GE(start, 0) << "the words are not the channel-8 sine";
        const int first = sineCode(8, 400ull * start), before = sineCode(8, 400ull * (start + 999));
        if (c.direction == 0) {
            EXPECT_TRUE(before < level && first >= level) << before << " " << first << " " << level;
        } else {
            EXPECT_TRUE(before > level && first <= level) << before << " " << first << " " << level;
        }
    }
}

// The release form's fast clock fills a slow read at once, so the release
// does not wait for the 2000 ms limit.
TEST_P(CardTest, ReleaseWhileAReaderWaitsDrainsTheRead) {
    if (!serve({"--card", "1"})) return;
    TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    const ADPara p = scanRecord(0, 0, 4000);
    ASSERT_EQ(TQX5903_InitDeviceAD(h, &p), 1);
    std::vector<std::uint16_t> words(16384);  // four seconds at 4 kHz
    std::atomic<bool> reading{false};
    auto reader = std::async(std::launch::async, [&] {
        std::uint32_t got = 0;
        reading = true;
        const std::int32_t ok = TQX5903_ReadDeviceAD(h, words.data(), static_cast<std::uint32_t>(words.size()), &got);
        return std::make_pair(ok, got);
    });
    while (!reading) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto start = Clock::now();
    EXPECT_EQ(TQX5903_ReleaseDeviceAD(h), 1);
    EXPECT_LT(msSince(start), 1000);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto [ok, got] = reader.get();
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(got, words.size());
}

TEST_P(CardTest, RefusedConfigurationFailsTheOpenWithTheGbkMessage) {
    if (!serve({"--card", "4,refuse-config"})) return;
    EXPECT_EQ(TQX5903_CreateDevice(0), nullptr);
    std::string message;
    EXPECT_EQ(lastErrorOf("TQX5903_CreateDevice", &message), 1u);
    EXPECT_EQ(message, std::string(kGbkHandleInvalid) + "[TQX5903_CreateDevice]");

    // The log file of a process that failed the same way, written as the
    // library unloads.
    const std::string dir = sim_->root() + "/child";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::string program = TQX_OPEN_CARD_PATH;
    std::string id = "0";
    char* argv[] = {program.data(), id.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    std::ifstream log(dir + "/TQX5903Err.log", std::ios::binary);
    std::stringstream text;
    text << log.rdbuf();
    const std::string line = text.str();
    EXPECT_NE(line.find("   [TQX5903_CreateDevice] " + std::string(kGbkHandleInvalid) + "  1(Dec)\r\n"),
              std::string::npos)
        << line;
}

TEST_P(CardTest, FailingStatusAndInterfaceSwitches) {
    if (!serve({"--card", "6,fail-status", "--card", "9,fail-interface"})) return;
    TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    std::uint32_t firmware = 0;
    std::uint8_t in[16];
    std::int32_t logical = -1, physical = -1;
    EXPECT_EQ(TQX5903_GetDevVersion(h, &firmware, nullptr), 0);
    EXPECT_EQ(TQX5903_GetDeviceDI(h, in), 0);
    EXPECT_EQ(TQX5903_GetDeviceCurrentID(h, &logical, &physical), 0);
    EXPECT_EQ(logical, 0);
    EXPECT_EQ(physical, -1);
    EXPECT_EQ(TQX5903_CreateDeviceEx(6), TQX5903_INVALID_HANDLE);  // its ID cannot be read

    // The second card is found by its physical ID but refuses the interface
    // selection; opening it by logical ID does not select one.
    EXPECT_EQ(TQX5903_CreateDeviceEx(9), TQX5903_INVALID_HANDLE);
    TQX5903_HANDLE second = open(1);
    ASSERT_TRUE(isHandle(second));
    EXPECT_EQ(SetInterface(second, 0x0100), 0);
    EXPECT_EQ(SetInterface(h, 0x0100), 1);
}

// A card that leaves the bus ends a waiting read at once with 1167;
// everything after fails the same way, and the handle can still be released.
TEST_P(CardTest, VanishingCardsEndReadsWithDeviceNotConnected) {
    if (!serve({"--card", "1,unplug-after=1000", "--card", "2"})) return;
    TQX5903_HANDLE unplugged = open(0);
    TQX5903_HANDLE remaining = open(1);
    ASSERT_TRUE(isHandle(unplugged));
    ASSERT_TRUE(isHandle(remaining));
    const ADPara p = scanRecord(0, 0, 20000);
    ASSERT_EQ(TQX5903_InitDeviceAD(unplugged, &p), 1);
    ASSERT_EQ(TQX5903_InitDeviceAD(remaining, &p), 1);

    auto waitingRead = [](TQX5903_HANDLE h) {
        return std::async(std::launch::async, [h] {
            std::vector<std::uint16_t> words(100000);  // 5 s at 20 kHz
            std::uint32_t got = 0;
            const std::int32_t ok = TQX5903_ReadDeviceAD(h, words.data(), 100000, &got);
            return std::make_tuple(ok, lastErrorOf("TQX5903_ReadDeviceAD"), Clock::now());
        });
    };
    const auto start = Clock::now();
    auto first = waitingRead(unplugged);
    ASSERT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto [ok1, error1, end1] = first.get();
    EXPECT_EQ(ok1, 0);
    EXPECT_EQ(error1, 2u);  // the read's own log entry sets code 2 ...
    std::uint8_t in[16];
    EXPECT_EQ(TQX5903_GetDeviceDI(unplugged, in), 0);
    EXPECT_EQ(lastErrorOf("TQX5903_GetDeviceDI"), kDeviceNotConnected);  // ... the status read leaves the driver's
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(end1 - start).count(), 1500);
    std::int32_t logical = -1;
    ASSERT_EQ(TQX5903_GetDeviceCurrentID(remaining, &logical, nullptr), 1);
    EXPECT_EQ(logical, 0) << "the remaining card moves up";
    EXPECT_EQ(TQX5903_GetDeviceCount(remaining), 1);
    std::uint32_t count = 0;
    EXPECT_EQ(BulkRead(unplugged, 3, in, 16, &count), 0);
    EXPECT_EQ(lastErrorOf("BulkRead"), kDeviceNotConnected);
    EXPECT_EQ(TQX5903_ReleaseDevice(remaining), 1);
    handles_.pop_back();
    EXPECT_EQ(TQX5903_CreateDevice(1), TQX5903_INVALID_HANDLE);
}

// At the card's top rate, reads of a million words each get every word of
// the stream, in order, and the card drops none, as long as the reader keeps
// reading: the card hands samples over as they come, so a large read never
// leaves the card's buffer to fill up while it waits. The card's buffer
// lasts 1.6 ms at this rate, less than a loaded machine may keep the card's
// process from running (a test run with every processor busy does), so the
// acquisition is tried up to 20 times, 50 ms each, and one clean run is
// enough (a card that waits for its buffer to be full loses samples in
// every run).
TEST_F(SocketCardTest, TopRateLargeReadsGetEveryWordInOrder) {
    serve({"--card", "1"});
    TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    const ADPara p = scanRecord(0, 15, 40'000'000);  // divider 1
    constexpr std::uint32_t kReadWords = 1u << 20;
    constexpr int kReads = 2;  // 52 ms of the card's time
    std::vector<std::uint16_t> words(static_cast<std::size_t>(kReadWords) * kReads);
    // The first word out of place, or words.size() when there is none.
    auto firstWrongWord = [&] {
        // The library read and discarded the first 512 words.
        for (std::size_t i = 0; i < words.size(); ++i) {
            const std::uint64_t n = 512 + i;
            const int channel = static_cast<int>(n % 16);
            if (words[i] >> 12 != channel) return i;
            if (channel >= 8 && i % 61 == 0 && std::abs((words[i] & 0xFFF) - sineCode(channel, n)) > 1) return i;
        }
        return words.size();
    };
    // At 40 MS/s the card's buffer lasts 1.6 ms: on a machine busy with
    // other tests a run may honestly overrun. Runs are tried for up to 15 s
    // and one clean run is enough; a run that drops words unannounced fails
    // at once.
    std::string runs;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (int attempt = 0; attempt < 20 || std::chrono::steady_clock::now() < giveUp; ++attempt) {
        ASSERT_EQ(TQX5903_InitDeviceAD(h, &p), 1);
        for (int r = 0; r < kReads; ++r) {
            std::uint32_t got = 0;
            ASSERT_EQ(TQX5903_ReadDeviceAD(h, words.data() + static_cast<std::size_t>(r) * kReadWords, kReadWords, &got), 1);
            ASSERT_EQ(got, kReadWords);
        }
        std::uint8_t status[512];
        std::uint32_t count = 0;
        ASSERT_EQ(BulkRead(h, 3, status, sizeof status, &count), 1);
        ASSERT_EQ(TQX5903_ReleaseDeviceAD(h), 1);
        const bool overrun = (status[14] & 1) != 0;
        const std::size_t wrong = firstWrongWord();
        if (!overrun && wrong == words.size()) return;
        // Words out of place without the card's saying so is never right.
        ASSERT_TRUE(overrun) << "word " << wrong << " out of place, no overrun";
        if (attempt < 20) runs += " " + std::to_string(wrong);
    }
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer slows the reader several times over: every run may
    // honestly overrun at this rate. That no run dropped words unannounced
    // was checked above.
    GTEST_SKIP() << "every run overran under ThreadSanitizer, each saying so";
#else
    ADD_FAILURE() << "every run dropped samples; the first word out of place in the first 20:" << runs;
#endif
}

// A server that dies ends a waiting read at once with 1167, like an unplug.
TEST_F(SocketCardTest, AServerThatDiesEndsReadsWithDeviceNotConnected) {
    serve({"--card", "2"});
    TQX5903_HANDLE killed = open(0);
    ASSERT_TRUE(isHandle(killed));
    const ADPara p = scanRecord(0, 0, 20000);
    ASSERT_EQ(TQX5903_InitDeviceAD(killed, &p), 1);
    auto second = std::async(std::launch::async, [killed] {
        std::vector<std::uint16_t> words(100000);  // 5 s at 20 kHz
        std::uint32_t got = 0;
        const std::int32_t ok = TQX5903_ReadDeviceAD(killed, words.data(), 100000, &got);
        return std::make_pair(ok, Clock::now());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto killedAt = Clock::now();
    sim_->kill();
    ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto [ok2, end2] = second.get();
    EXPECT_EQ(ok2, 0);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(end2 - killedAt).count(), 500);
    std::uint8_t in[16];
    EXPECT_EQ(TQX5903_GetDeviceDI(killed, in), 0);
    EXPECT_EQ(lastErrorOf("TQX5903_GetDeviceDI"), kDeviceNotConnected);
    EXPECT_EQ(TQX5903_CreateDevice(0), TQX5903_INVALID_HANDLE);
}

}  // namespace
