// The card functions as a user's program meets them: the real shared library
// loaded by its file and unloaded (so that its error log file is written),
// cards served by `tqx5903 sim` as a separate process, and only the exported
// functions called. What a test checks is what a program sees: results,
// out-parameters, last-error values, messages, the log file and the samples
// of the card. The same source runs on Linux (cards on sockets and on an
// emulated USB bus) and on Windows (TQX5903.dll, cards on named pipes).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "TQX5903.h"
#include "testkit/scan_record.h"
#include "tests/e2e/card_acceptance.h"
#include "tests/e2e/process_resources.h"

namespace tqx::test::acceptance {
namespace {

INSTANTIATE_TEST_SUITE_P(, CardAcceptance, kEachTransport, transportName);

// Null, all ones, a value never handed out and a released handle: every
// card function fails at once. The functions that check the handle
// themselves log nothing and leave the last-error value alone; the two that
// leave the check to the transfer log their usual entry.
TEST_P(CardAcceptance, ForeignAndStaleHandlesFailWithoutTouchingAnything) {
    if (!serve({"--card", "5"})) return;
    TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    TQX5903_HANDLE released = TQX5903_CreateDevice(0);
    ASSERT_TRUE(isHandle(released));
    ASSERT_EQ(TQX5903_ReleaseDevice(released), 1);
    std::vector<std::uint8_t> storage(4096, 0x5A);  // a plausible-looking record
    const TQX5903_HANDLE bad[] = {nullptr, TQX5903_INVALID_HANDLE, reinterpret_cast<TQX5903_HANDLE>(0x1234),
                                  storage.data(), released};
    const ADPara p = scanRecord(0, 0, 1000);
    for (TQX5903_HANDLE b : bad) {
        SCOPED_TRACE(reinterpret_cast<std::uintptr_t>(b));
        setLastErrorTo87(h);
        std::uint8_t buffer[512] = {};
        std::uint16_t words[16];
        std::uint32_t n = 77, value = 77, fw = 77, fixed = 77, wordsRead = 77;
        std::int32_t lgc = 77, phys = 77;
        const std::int32_t results[] = {
            BulkRead(b, 3, buffer, 512, &n),
            BulkWrite(b, 1, buffer, 512, &n),
            SetInterface(b, 0x0100),
            USB_Reset(b),
            TQX5903_ResetDevice(b),
            TQX5903_CreateLowFile(b),
            TQX5903_CloseLowFile(b),
            TQX5903_InitDeviceAD(b, &p),
            TQX5903_ReadDeviceAD(b, words, 16, &wordsRead),
            TQX5903_ReleaseDeviceAD(b),
            TQX5903_SetDeviceCNT(b, 0, 5, 0),
            TQX5903_GetDeviceCNT(b, &value, 0),
            TQX5903_WriteDeviceDA(b, 0, 100, 0),
            TQX5903_GetDeviceDI(b, buffer),
            TQX5903_GetDevVersion(b, &fw, &fixed),
            TQX5903_GetDeviceCount(b),
            TQX5903_GetDeviceCurrentID(b, &lgc, &phys),
            TQX5903_ReleaseDevice(b),
        };
        for (std::size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], 0) << "call " << i;
        EXPECT_EQ(lastError("BulkWrite"), 87u) << "the last-error value was changed";
        EXPECT_EQ(n, 77u);
        EXPECT_EQ(wordsRead, 0u) << "a failed read says that no words came";
        EXPECT_EQ(value, 77u);
        EXPECT_EQ(fw, 77u);
        EXPECT_EQ(lgc, 77);
        EXPECT_EQ(phys, 77);
        EXPECT_EQ(TQX5903_SetDeviceDO(b, buffer), 0);
        EXPECT_EQ(lastError("TQX5903_SetDeviceDO"), 1u);
        EXPECT_EQ(TQX5903_SetDeviceTrigLevel(b, 0), 0);
        EXPECT_EQ(lastError("TQX5903_WriteDeviceDA"), 1u);
    }
    // The card is untouched and the handle still works.
    std::int32_t physical = -1;
    EXPECT_EQ(TQX5903_GetDeviceCurrentID(h, nullptr, &physical), 1);
    EXPECT_EQ(physical, 5);

    std::vector<Entry> expected;
    for (std::size_t i = 0; i < std::size(bad); ++i) {
        expected.push_back(entry("TQX5903_SetDeviceDO", kInvalid));
        expected.push_back(entry("TQX5903_WriteDeviceDA", kInvalid));
    }
    EXPECT_EQ(finish(), expected);
}

// Missing arguments and counter numbers the card does not have: 0, nothing
// sent, nothing stored, nothing logged.
TEST_P(CardAcceptance, NullArgumentsAndUnknownCountersFailQuietly) {
    if (!serve({"--card", "5"})) return;
    TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    ASSERT_EQ(TQX5903_SetDeviceCNT(h, 0, 1234, 0), 1);
    std::uint32_t n = 77;
    EXPECT_EQ(TQX5903_InitDeviceAD(h, nullptr), 0);
    EXPECT_EQ(TQX5903_ReadDeviceAD(h, nullptr, 16, &n), 0);
    EXPECT_EQ(TQX5903_SetDeviceDO(h, nullptr), 0);
    EXPECT_EQ(TQX5903_GetDeviceDI(h, nullptr), 0);
    EXPECT_EQ(TQX5903_GetDeviceCNT(h, nullptr, 0), 0);
    for (const int index : {3, -1, 6}) {
        std::uint32_t value = 77;
        EXPECT_EQ(TQX5903_GetDeviceCNT(h, &value, index), 0) << index;
        EXPECT_EQ(value, 77u);
        EXPECT_EQ(TQX5903_SetDeviceCNT(h, 0, 99, index), 0) << index;
    }
    std::uint32_t value = 0;
    ASSERT_EQ(TQX5903_GetDeviceCNT(h, &value, 0), 1);
    EXPECT_EQ(value, 1234u) << "a refused call reached the card";
    // No acquisition was started by the refused initialisation: a read finds
    // no sample (and times out).
    std::uint8_t status[512];
    ASSERT_EQ(BulkRead(h, 3, status, 512, &n), 1);
    EXPECT_EQ(finish(), std::vector<Entry>{});
}

// Opening by position and by physical ID on a server of two cards, and the
// entries each failed search leaves: one per position without a card and
// one for the search.
TEST_P(CardAcceptance, SearchesLeaveOneEntryPerPositionTried) {
    if (!serve({"--card", "5", "--card", "3"})) return;
    EXPECT_EQ(TQX5903_CreateDevice(2), TQX5903_INVALID_HANDLE);
    EXPECT_EQ(TQX5903_CreateDevice(-1), TQX5903_INVALID_HANDLE);
    EXPECT_EQ(TQX5903_CreateDeviceEx(7), TQX5903_INVALID_HANDLE);
    EXPECT_EQ(lastError("TQX5903_CreateDeviceEx"), 1u);
    TQX5903_HANDLE h = TQX5903_CreateDeviceEx(3);
    ASSERT_TRUE(isHandle(h));
    handles_.push_back(h);
    std::int32_t logical = -1, physical = -1;
    ASSERT_EQ(TQX5903_GetDeviceCurrentID(h, &logical, &physical), 1);
    EXPECT_EQ(logical, 1);
    EXPECT_EQ(physical, 3);
    EXPECT_EQ(TQX5903_GetDeviceCount(h), 2);

    // The device list counts the cards (a box; on Linux one line on
    // standard error, the text's own line end left out).
    EXPECT_EQ(stderrOf([&] { EXPECT_EQ(TQX5903_ListDeviceDlg(), 1); }),
              shown("[Device list] There are 2 TQX5903 devices in your system, \n"));

    std::vector<Entry> expected(2, entry("TQX5903_CreateDevice", kNoDriver));
    for (int i = 2; i < 32; ++i) expected.push_back(entry("TQX5903_CreateDevice", kNoDriver));
    expected.push_back(entry("TQX5903_CreateDeviceEx", "the device that the physical ID is 7 don't exist"));
    const auto entries = finish();
    EXPECT_EQ(entries, expected);

    // Every timestamp is the append's time in UTC+8, with the day padded by
    // a blank.
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now()) + hours(8);
    const year_month_day day{floor<days>(now)};
    const hh_mm_ss clock{now - floor<days>(now)};
    const int hourNow = static_cast<int>(clock.hours().count()), minuteNow = static_cast<int>(clock.minutes().count());
    char today[48];
    std::snprintf(today, sizeof today, "%04d/%02u/%2u ", static_cast<int>(day.year()),
                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    for (const auto& e : entries) {
        ASSERT_EQ(e.timestamp.size(), 23u);
        if (hourNow != 0 || minuteNow != 0) {
            EXPECT_EQ(e.timestamp.substr(0, 11), today) << e.timestamp;
            const int hour = std::stoi(e.timestamp.substr(11, 2));
            EXPECT_TRUE(hour == hourNow || (hour + 1) % 24 == hourNow) << e.timestamp;
        }
    }
}

// The rules for physical IDs of 16 and more look at the first card only;
// physical IDs are not cut to 4 bits.
TEST_F(VirtualCardAcceptance, PhysicalIdsFromSixteenUpLookAtTheFirstCardOnly) {
    ASSERT_TRUE(serve({"--card", "15", "--card", "16"}));
    TQX5903_HANDLE h = TQX5903_CreateDeviceEx(16);
    ASSERT_TRUE(isHandle(h));
    handles_.push_back(h);
    std::int32_t logical = -1, physical = -1;
    ASSERT_EQ(TQX5903_GetDeviceCurrentID(h, &logical, &physical), 1);
    EXPECT_EQ(logical, 0);
    EXPECT_EQ(physical, 15);
    EXPECT_EQ(TQX5903_CreateDeviceEx(17), TQX5903_INVALID_HANDLE);

    switchCards({"--card", "200", "--card", "15"});
    EXPECT_EQ(TQX5903_CreateDeviceEx(16), TQX5903_INVALID_HANDLE);
    EXPECT_EQ(TQX5903_CreateDeviceEx(200), TQX5903_INVALID_HANDLE);
    TQX5903_HANDLE second = TQX5903_CreateDeviceEx(15);
    ASSERT_TRUE(isHandle(second));
    handles_.push_back(second);
    TQX5903_HANDLE first = open(0);
    ASSERT_TRUE(isHandle(first));
    ASSERT_EQ(TQX5903_GetDeviceCurrentID(first, nullptr, &physical), 1);
    EXPECT_EQ(physical, 200);
    EXPECT_EQ(finish(), (std::vector<Entry>{
                            entry("TQX5903_CreateDeviceEx", "the device that the physical ID is 17 don't exist"),
                            entry("TQX5903_CreateDeviceEx", "the device that the physical ID is 16 don't exist"),
                            entry("TQX5903_CreateDeviceEx", "the device that the physical ID is 200 don't exist"),
                        }));
}

// A card that refuses the interface selection: the search shows the box,
// logs nothing and gives the card back. A card that refuses its
// configuration fails the open with 0 and the GBK message.
TEST_P(CardAcceptance, RefusedSelectionAndConfiguration) {
    if (!serve({"--card", "9,fail-interface", "--card", "4,refuse-config"})) return;
    const std::string box = stderrOf([&] { EXPECT_EQ(TQX5903_CreateDeviceEx(9), TQX5903_INVALID_HANDLE); });
    EXPECT_EQ(box, shown("[TQX5903] USB device is invalid, reset the Windows System, please\n"));
    EXPECT_EQ(TQX5903_CreateDevice(1), nullptr);
    EXPECT_EQ(lastError("TQX5903_CreateDevice"), 1u);
    // The search for 4 opens and reads the first card, then stops at the
    // second, which refuses (a 0 handle is no -1: its physical ID is
    // unreadable), and goes on to the empty positions.
    EXPECT_EQ(TQX5903_CreateDeviceEx(4), TQX5903_INVALID_HANDLE);
    const auto entries = finish();
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(entries[0], entry("TQX5903_CreateDevice", kGbkHandleInvalid));
    EXPECT_EQ(entries[1], entry("TQX5903_CreateDevice", kGbkHandleInvalid));
    EXPECT_EQ(entries.back(), entry("TQX5903_CreateDeviceEx", "the device that the physical ID is 4 don't exist"));
    EXPECT_EQ(entries.size(), 2u + 30u + 1u);
}

// Analog outputs read back on the wired input channels, with values cut to
// 12 bits and channels to 3, whatever the neighbouring trigger-level packets
// (which share the command code) do; and a trigger level stays what it was
// set to through analog-output writes that look like one.
TEST_P(CardAcceptance, AnalogOutputsAndTriggerLevelDoNotDisturbEachOther) {
    if (!serve({"--card", "1"})) return;
    TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    struct Write {
        int setup, value, channel, expectChannel, expectCode;
    };
    const Write writes[] = {
        {0, 4096, 2, 2, 0},       {7, -1, 9, 1, 4095},     {1, 0xABC, 3, 3, 0xABC}, {0, 0x120, 4, 4, 0x120},
        {0, 0x800, 0, 0, 0x800},  {9, 0x7F0, 13, 5, 0x7F0}, {0, 0, 6, 6, 0},        {2, 0x5A5, 7, 7, 0x5A5},
    };
    for (const auto& w : writes) {
        ASSERT_EQ(TQX5903_WriteDeviceDA(h, w.setup, w.value, w.channel), 1);
        ASSERT_EQ(TQX5903_SetDeviceTrigLevel(h, 5000), 1);  // code 3072, a packet 01 00 00 0C
    }
    const ADPara p = scanRecord(0, 7, 80000);
    ASSERT_EQ(TQX5903_InitDeviceAD(h, &p), 1);
    std::uint16_t words[64];
    std::uint32_t got = 0;
    ASSERT_EQ(TQX5903_ReadDeviceAD(h, words, 64, &got), 1);
    ASSERT_EQ(TQX5903_ReleaseDeviceAD(h), 1);
    int expected[8] = {};
    for (const auto& w : writes) expected[w.expectChannel] = w.expectCode;
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(words[i] >> 12, i % 8) << i;
        EXPECT_EQ(words[i] & 0xFFF, expected[i % 8]) << "channel " << i % 8;
    }

    // Level 3072 on channel 0: a write to 2500 does not cross it, one to
    // 3500 does; analog-output writes in between whose packets look like
    // trigger levels (value with a zero low nibble, setup code 0) leave it.
    ASSERT_EQ(TQX5903_WriteDeviceDA(h, 0, 1000, 0), 1);
    ASSERT_EQ(TQX5903_SetDeviceTrigLevel(h, 5000), 1);
    ASSERT_EQ(TQX5903_WriteDeviceDA(h, 0, 0x800, 1), 1);
    ASSERT_EQ(TQX5903_WriteDeviceDA(h, 0, 0x900, 2), 1);
    ADPara t = scanRecord(0, 0, 20000);
    t.TriggerMode = 1;
    auto mover = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::int32_t a = TQX5903_WriteDeviceDA(h, 0, 2500, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return a + TQX5903_WriteDeviceDA(h, 0, 3500, 0);
    });
    const auto start = Clock::now();
    EXPECT_EQ(TQX5903_InitDeviceAD(h, &t), 1);  // waits for the crossing inside its first read
    EXPECT_GE(msSince(start), 150);
    EXPECT_EQ(mover.get(), 2);
    ASSERT_EQ(TQX5903_ReadDeviceAD(h, words, 64, &got), 1);
    ASSERT_EQ(TQX5903_ReleaseDeviceAD(h), 1);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(words[i], 3500) << i;
    EXPECT_EQ(finish(), std::vector<Entry>{});
}

// Scans: the channel order (low 4 bits, wrapping after 15), a new
// initialisation without a release in between, group mode's pauses, and the
// pacing at the programmed rate.
TEST_P(CardAcceptance, ScanOrderGroupsAndPacing) {
    if (!serve({"--card", "1"})) return;
    TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    struct Case {
        int first, last;
        std::vector<int> order;
    };
    const Case cases[] = {{14, 1, {14, 15, 0, 1}}, {300, 301, {12, 13}}, {5, 5, {5}}, {0, 15, {}}};
    for (const auto& c : cases) {  // no release between them
        SCOPED_TRACE(c.first);
        const ADPara p = scanRecord(c.first, c.last, 200000);
        const auto start = Clock::now();
        ASSERT_EQ(TQX5903_InitDeviceAD(h, &p), 1);
        EXPECT_GE(msSince(start), 30);  // the pause between parameters and start
        std::uint16_t words[96];
        std::uint32_t got = 0;
        ASSERT_EQ(TQX5903_ReadDeviceAD(h, words, 96, nullptr), 1);
        ASSERT_EQ(TQX5903_ReadDeviceAD(h, words, 96, &got), 1);
        ASSERT_EQ(got, 96u);
        std::vector<int> order = c.order;
        if (order.empty())
            for (int k = 0; k < 16; ++k) order.push_back(k);
        // 512 + 96 words came before: the scan is in step with them.
        for (std::size_t i = 0; i < 96; ++i)
            ASSERT_EQ(words[i] >> 12, order[(512 + 96 + i) % order.size()]) << i;
    }
    ASSERT_EQ(TQX5903_ReleaseDeviceAD(h), 1);

    // Paced: the 512 discarded words and 2000 more at 20 kHz take 125 ms
    // after the 30 ms pause. Timed from before the start, so that a test
    // thread the machine delays between the start and the read (the card
    // goes on sampling meanwhile) cannot make the card look too fast.
    ADPara paced = scanRecord(8, 8, 20000);
    std::vector<std::uint16_t> many(2000);
    auto start = Clock::now();
    ASSERT_EQ(TQX5903_InitDeviceAD(h, &paced), 1);
    ASSERT_EQ(TQX5903_ReadDeviceAD(h, many.data(), 2000, nullptr), 1);
    EXPECT_GE(msSince(start), 150);
    ASSERT_EQ(TQX5903_ReleaseDeviceAD(h), 1);

    // Groups of 2 scans of channels 0-1 at 1 MHz every 10 ms: 4 words a
    // group, so 40 words take about 100 ms.
    ADPara groups = scanRecord(0, 1, 1000000);
    groups.ADMode = 1;
    groups.LoopsOfGroup = 2;
    groups.GroupInterval = 10000;
    start = Clock::now();
    ASSERT_EQ(TQX5903_InitDeviceAD(h, &groups), 1);
    EXPECT_GE(msSince(start), 1000);  // 512 words are 128 groups
    std::uint16_t words[40];
    ASSERT_EQ(TQX5903_ReadDeviceAD(h, words, 40, nullptr), 1);
    EXPECT_GE(msSince(start), 1000 + 80);  // from the start, as above
    for (int i = 0; i < 40; ++i) EXPECT_EQ(words[i] >> 12, i % 2);
    ASSERT_EQ(TQX5903_ReleaseDeviceAD(h), 1);
    EXPECT_EQ(finish(), std::vector<Entry>{});
}

// Reads that end early: a request for nothing, a card that produces no
// samples (divider 0), a reset and a stop command while a read waits. The
// driver's codes come through the raw request, the library's entries
// through its own.
TEST_P(CardAcceptance, ReadsThatEndEarly) {
    if (!serve({"--card", "1"})) return;
    TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    std::uint32_t got = 77;
    std::uint16_t one = 0;
    const auto start = Clock::now();
    EXPECT_EQ(TQX5903_ReadDeviceAD(h, &one, 0, &got), 1);
    EXPECT_EQ(got, 0u);
    EXPECT_LT(msSince(start), 500);

    // No sample ever comes: the initialisation's first read times out.
    const ADPara silent = scanRecord(0, 0, 0);
    EXPECT_EQ(TQX5903_InitDeviceAD(h, &silent), 0);
    EXPECT_EQ(lastError("TQX5903_InitDeviceAD"), 2u);
    EXPECT_EQ(messageOf("TQX5903_InitDeviceAD"), "Initialize failed...[TQX5903_InitDeviceAD]");
    EXPECT_EQ(messageOf("TQX5903_ReadDeviceAD"), "Read data failed...[TQX5903_ReadDeviceAD]");
    std::uint8_t bytes[64];
    EXPECT_EQ(BulkRead(h, 2, bytes, 64, &got), 0);
    EXPECT_EQ(lastError("BulkRead"), 121u);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(TQX5903_ReleaseDeviceAD(h), 1);

    // A reset or a stop command ends a waiting read at once, keeping what
    // it had delivered.
    struct Interrupt {
        const char* what;
        bool raw;
    };
    for (const Interrupt cut : {Interrupt{"reset", false}, Interrupt{"stop", true}, Interrupt{"stop", false}}) {
        SCOPED_TRACE(cut.what);
        const ADPara p = scanRecord(0, 0, 2000);
        ASSERT_EQ(TQX5903_InitDeviceAD(h, &p), 1);
        auto reader = std::async(std::launch::async, [&] {
            std::vector<std::uint16_t> words(8000);  // 4 s at 2 kHz
            std::uint32_t n = 0;
            std::int32_t ok;
            std::uint32_t code;
            if (cut.raw) {
                ok = BulkRead(h, 2, words.data(), 16000, &n);
                code = lastError("BulkRead");
            } else {
                ok = TQX5903_ReadDeviceAD(h, words.data(), 8000, &n);
                code = lastError("TQX5903_ReadDeviceAD");
            }
            return std::make_tuple(ok, n, code);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto cutAt = Clock::now();
        if (std::string(cut.what) == "reset") {
            ASSERT_EQ(TQX5903_ResetDevice(h), 1);
        } else {
            std::uint8_t stop[512] = {2, 0};
            std::uint32_t n = 0;
            ASSERT_EQ(BulkWrite(h, 0, stop, 512, &n), 1);
        }
        ASSERT_EQ(reader.wait_for(std::chrono::seconds(3)), std::future_status::ready);
        const auto [ok, n, code] = reader.get();
        EXPECT_LT(msSince(cutAt), 500);
        if (overUsb()) {
            // The card ends the bulk transfer with a short packet: the
            // request completes with what had arrived.
            EXPECT_EQ(ok, 1);
            EXPECT_GT(n, 100u);
            EXPECT_LT(n, 4000u);
            continue;
        }
        EXPECT_EQ(ok, 0);
        if (cut.raw) {
            EXPECT_EQ(code, 995u);
            EXPECT_GT(n, 200u);  // about 400 words, in bytes
            EXPECT_LT(n, 4000u);
        } else {
            EXPECT_EQ(code, 2u);
            EXPECT_GT(n, 100u);  // about 400 words
            EXPECT_LT(n, 2000u);
        }
    }
    EXPECT_EQ(TQX5903_ReleaseDeviceAD(h), 1);  // nothing running: no wait, no failure
    std::vector<Entry> expected{
        entry("TQX5903_ReadDeviceAD", "Read data failed...", "2(Dec)"),
        entry("TQX5903_InitDeviceAD", "Initialize failed...", "2(Dec)"),
    };
    if (!overUsb()) expected.insert(expected.end(), 2, entry("TQX5903_ReadDeviceAD", "Read data failed...", "2(Dec)"));
    EXPECT_EQ(finish(), expected);
}

// A reader that falls behind: the card keeps the oldest 65,536 words and
// says so in status byte 14 until the next start.
TEST_P(CardAcceptance, OverrunKeepsTheOldestWordsUntilTheNextStart) {
    if (!serve({"--card", "1"})) return;
    TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    auto overrun = [&] {
        std::uint8_t status[512];
        std::uint32_t n = 0;
        EXPECT_EQ(BulkRead(h, 3, status, 512, &n), 1);
        return (status[14] & 1) != 0;
    };
    const ADPara p = scanRecord(0, 15, 1000000);
    ASSERT_EQ(TQX5903_InitDeviceAD(h, &p), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));  // 120,000 samples
    EXPECT_TRUE(overrun());
    std::vector<std::uint16_t> words(65536 - 512);
    std::uint32_t got = 0;
    ASSERT_EQ(TQX5903_ReadDeviceAD(h, words.data(), static_cast<std::uint32_t>(words.size()), &got), 1);
    for (std::size_t i = 0; i < words.size(); ++i) ASSERT_EQ(words[i] >> 12, (512 + i) % 16) << i;
    EXPECT_TRUE(overrun());
    ASSERT_EQ(TQX5903_ReleaseDeviceAD(h), 1);
    EXPECT_TRUE(overrun());
    ASSERT_EQ(TQX5903_InitDeviceAD(h, &p), 1);
    EXPECT_FALSE(overrun());
    ASSERT_EQ(TQX5903_ReleaseDeviceAD(h), 1);
}

// Commands and status reads while a read waits on pipe 2 go through at
// once, also while the card produces nothing (a group pause), and two
// handles on one card are independent.
TEST_P(CardAcceptance, CommandsDoNotWaitForAnOutstandingRead) {
    if (!serve({"--card", "1"})) return;
    TQX5903_HANDLE h = open(0);
    TQX5903_HANDLE again = open(0);
    ASSERT_TRUE(isHandle(h));
    ASSERT_TRUE(isHandle(again));
    ASSERT_NE(h, again);
    ADPara p = scanRecord(0, 0, 1000000);
    p.ADMode = 1;
    p.LoopsOfGroup = 600;      // 600 words at once ...
    p.GroupInterval = 400000;  // ... every 0.4 s
    ASSERT_EQ(TQX5903_InitDeviceAD(h, &p), 1);
    std::atomic<bool> reading{false};
    std::vector<std::uint16_t> words(1000);  // the rest of this group and two more
    auto reader = std::async(std::launch::async, [&] {
        reading = true;
        return TQX5903_ReadDeviceAD(h, words.data(), 1000, nullptr);
    });
    while (!reading) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into the pause
    const auto start = Clock::now();
    std::uint8_t flags[16] = {1, 0, 1};
    std::uint8_t in[16] = {};
    std::uint32_t value = 0;
    EXPECT_EQ(TQX5903_SetDeviceDO(h, flags), 1);
    EXPECT_EQ(TQX5903_GetDeviceDI(h, in), 1);
    EXPECT_EQ(TQX5903_SetDeviceTrigLevel(h, 100), 1);
    EXPECT_EQ(TQX5903_WriteDeviceDA(h, 0, 77, 0), 1);
    EXPECT_EQ(TQX5903_GetDeviceCNT(h, &value, 0), 1);
    EXPECT_EQ(TQX5903_GetDeviceCount(again), 1);
    EXPECT_LT(msSince(start), 200);
    EXPECT_EQ(in[0], 1);
    EXPECT_EQ(in[2], 1);
    EXPECT_EQ(value, 1u);
    // Releasing the other handle leaves this one working.
    ASSERT_EQ(TQX5903_ReleaseDevice(again), 1);
    forget(again);
    EXPECT_EQ(TQX5903_ReleaseDevice(again), 0);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(reader.get(), 1);
    EXPECT_EQ(TQX5903_ReleaseDeviceAD(h), 1);
    // The analog output written during the read shows in the words that
    // followed it.
    EXPECT_EQ(words.front(), 0);
    EXPECT_EQ(words.back(), 77);
    EXPECT_EQ(TQX5903_GetDeviceDI(h, in), 1);
    EXPECT_EQ(finish(), std::vector<Entry>{});
}

// A read larger than the system lets one USB transfer be (16 MiB) comes in
// whole and in order. Three channels: a piece lost or repeated anywhere
// would put the scan out of step, since a few MiB are no multiple of three
// words.
TEST_P(CardAcceptance, AReadOfNineMillionWordsComesWholeAndInOrder) {
    if (!serve({"--card", "1", "--unpaced"})) return;
    TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    const ADPara p = scanRecord(0, 2, 1000000);
    ASSERT_EQ(TQX5903_InitDeviceAD(h, &p), 1);
    constexpr std::uint32_t kWords = 9u << 20;
    std::vector<std::uint16_t> words(kWords, 0xFFFF);
    std::uint32_t got = 0;
    EXPECT_EQ(TQX5903_ReadDeviceAD(h, words.data(), kWords, &got), 1) << lastError("TQX5903_ReadDeviceAD");
    EXPECT_EQ(got, kWords);
    std::uint32_t outOfStep = 0;
    for (std::uint32_t i = 0; i < got; ++i)
        if (static_cast<std::uint32_t>(words[i] >> 12) != (512 + i) % 3 && outOfStep++ == 0)
            ADD_FAILURE() << "word " << i << " is of channel " << (words[i] >> 12);
    EXPECT_EQ(outOfStep, 0u);
    EXPECT_EQ(TQX5903_ReleaseDeviceAD(h), 1);
    EXPECT_EQ(finish(), std::vector<Entry>{});
}

// A card that has gone: the acquisition functions fail promptly with their
// entries, and the handle is still released.
TEST_P(CardAcceptance, GoneCardFailsPromptlyAndIsStillReleased) {
    if (!serve({"--card", "1,unplug-after=1000"})) return;
    TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    // Until the card leaves the bus (raw status reads log nothing).
    std::uint8_t status[512];
    std::uint32_t n = 0;
    const auto plugged = Clock::now();
    while (BulkRead(h, 3, status, sizeof status, &n) == 1 && msSince(plugged) < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(lastError("BulkRead"), 1167u);
    const ADPara p = scanRecord(0, 0, 1000);
    const auto start = Clock::now();
    std::uint8_t flags[16] = {};
    std::uint32_t value = 0;
    EXPECT_EQ(TQX5903_InitDeviceAD(h, &p), 0);
    EXPECT_EQ(TQX5903_ReleaseDeviceAD(h), 0);
    EXPECT_EQ(TQX5903_SetDeviceDO(h, flags), 0);
    EXPECT_EQ(TQX5903_WriteDeviceDA(h, 0, 1, 0), 0);
    EXPECT_EQ(TQX5903_SetDeviceCNT(h, 0, 1, 0), 0);
    EXPECT_EQ(TQX5903_GetDeviceCNT(h, &value, 0), 0);
    EXPECT_EQ(lastError("TQX5903_GetDeviceCNT"), 1167u);
    EXPECT_EQ(TQX5903_GetDeviceCount(h), 0);
    EXPECT_LT(msSince(start), 1000);
    EXPECT_EQ(finish(), (std::vector<Entry>{
                            entry("TQX5903_InitDeviceAD", "Set parameters failed..."),
                            entry("TQX5903_ReleaseDeviceAD", kInvalid),
                            entry("TQX5903_SetDeviceDO", kInvalid),
                            entry("TQX5903_WriteDeviceDA", kGbkHandleInvalid),
                            entry("TQX5903_SetDeviceCNT", kInvalid),
                            entry("TQX5903_GetDeviceCount", kInvalid),
                        }));
}

// The driver requests as the card answers them, and the raw status block
// behind the functions that read it.
TEST_P(CardAcceptance, LowLevelRequestsAndTheStatusBlock) {
    if (!serve({"--card", "0x2A,firmware=0x030201", "--card", "7,fail-status"})) return;
    TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    EXPECT_EQ(SetInterface(h, 0x0100), 1);
    EXPECT_EQ(SetInterface(h, 0xFFFF), 1);
    EXPECT_EQ(USB_Reset(h), 1);
    EXPECT_NE(TQX5903_CreateLowFile(h), 0);
    EXPECT_NE(TQX5903_CloseLowFile(h), 0);

    std::uint8_t packet[1024] = {};
    std::uint32_t n = 0;
    struct Refused {
        int pipe;
        std::uint8_t code, byte;
        int at;
        std::uint32_t length;
    };
    for (const Refused r : {Refused{0, 3, 0, 1, 512}, Refused{1, 4, 0, 1, 512}, Refused{1, 3, 1, 5, 512},
                            Refused{2, 3, 0, 1, 512}, Refused{3, 3, 0, 1, 512}, Refused{1, 3, 0, 1, 0},
                            Refused{1, 3, 0, 1, 513}, Refused{-1, 3, 0, 1, 512}}) {
        SCOPED_TRACE(r.pipe * 1000 + r.code * 100 + r.at);
        std::memset(packet, 0, sizeof packet);
        packet[0] = r.code;
        packet[r.at] = r.byte;
        EXPECT_EQ(BulkWrite(h, r.pipe, packet, r.length, &n), 0);
        // Pipes 0 and 1 reach the card, which refuses; the others the driver.
        EXPECT_EQ(lastError("BulkWrite"), r.pipe == 0 || r.pipe == 1 ? refusedCommand() : 87u);
    }
    for (const int pipe : {0, 1, 4, -1}) {
        EXPECT_EQ(BulkRead(h, pipe, packet, 512, &n), 0) << pipe;
        EXPECT_EQ(lastError("BulkRead"), 87u) << pipe;
    }

    std::uint8_t flags[16] = {1, 0, 0, 0, 0, 0, 0, 1, 0, 1};  // DI bytes 0x81, 0x02
    ASSERT_EQ(TQX5903_SetDeviceDO(h, flags), 1);
    ASSERT_EQ(TQX5903_SetDeviceCNT(h, 0, 513, 0), 1);
    ASSERT_EQ(TQX5903_SetDeviceCNT(h, 7, static_cast<std::int32_t>(0x80000000u), 1), 1);
    ASSERT_EQ(TQX5903_SetDeviceCNT(h, 0, 0x01020304, 2), 1);
    std::uint8_t status[512];
    ASSERT_EQ(BulkRead(h, 3, status, 512, &n), 1);
    EXPECT_EQ(n, 512u);
    // The counters were set after the outputs rose, so they hold the values
    // set.
    const std::uint8_t head[21] = {0x81, 0x02, 0x01, 0x02, 0, 0, 0, 0, 0, 0x80, 0x04, 0x03, 0x02, 0x01,
                                   0, 0, 0, 0x2A, 0x01, 0x02, 0x03};
    for (int i = 0; i < 21; ++i) EXPECT_EQ(status[i], head[i]) << "status byte " << i;
    std::uint32_t fw = 0, fixed = 0, value = 0;
    EXPECT_EQ(TQX5903_GetDevVersion(h, &fw, &fixed), 1);
    EXPECT_EQ(fw, 0x030201u);
    EXPECT_EQ(fixed, 0x06010100u);
    EXPECT_EQ(TQX5903_GetDevVersion(h, nullptr, nullptr), 1);
    EXPECT_EQ(TQX5903_GetDeviceCurrentID(h, nullptr, nullptr), 1);
    ASSERT_EQ(TQX5903_GetDeviceCNT(h, &value, 1), 1);
    EXPECT_EQ(value, 0x80000000u);

    // A count of words whose byte count passes 32 bits is refused before any
    // request (ERROR_INVALID_PARAMETER), and nothing is written into the
    // buffer; the next read takes the card's words as before.
    const ADPara p = scanRecord(3, 3, 100000);
    ASSERT_EQ(TQX5903_InitDeviceAD(h, &p), 1);
    std::uint16_t words[4] = {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE};
    for (std::uint32_t nWords : {0x80000000u, 0x80000001u, 0xC0000000u, 0xFFFFFFFFu}) {
        n = 0xDEAD;
        EXPECT_EQ(TQX5903_ReadDeviceAD(h, words, nWords, &n), 0) << nWords;
        EXPECT_EQ(lastError("TQX5903_ReadDeviceAD"), 87u) << nWords;
        EXPECT_EQ(n, 0u) << nWords;
        EXPECT_EQ(words[0], 0xEEEE) << nWords;
    }
    ASSERT_EQ(TQX5903_ReadDeviceAD(h, words, 1, &n), 1);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(words[0] >> 12, 3);
    EXPECT_EQ(words[1], 0xEEEE);
    ASSERT_EQ(TQX5903_ReleaseDeviceAD(h), 1);

    // A card whose status cannot be read: the functions that read it fail
    // without an entry, with the card's code as the last-error value.
    TQX5903_HANDLE failing = open(1);
    ASSERT_TRUE(isHandle(failing));
    std::uint8_t in[16];
    EXPECT_EQ(TQX5903_GetDeviceDI(failing, in), 0);
    EXPECT_EQ(lastError("TQX5903_GetDeviceDI"), 31u);
    EXPECT_EQ(TQX5903_GetDevVersion(failing, &fw, nullptr), 0);
    EXPECT_EQ(TQX5903_GetDeviceCNT(failing, &value, 0), 0);
    EXPECT_EQ(lastError("TQX5903_GetDeviceCNT"), 31u);

    // A physical ID of -1 is what an unreadable status gives.
    TQX5903_HANDLE unreadable = TQX5903_CreateDeviceEx(-1);
    EXPECT_TRUE(isHandle(unreadable));
    if (isHandle(unreadable)) handles_.push_back(unreadable);
    EXPECT_EQ(TQX5903_CreateDeviceEx(INT32_MIN), TQX5903_INVALID_HANDLE);
    EXPECT_EQ(messageOf("TQX5903_CreateDeviceEx"),
              "the device that the physical ID is -2147483648 don't exist[TQX5903_CreateDeviceEx]");
}

// Without cards: no server, and a first card that refuses its
// configuration look alike to the searches; the device list then counts 0.
// A handle of an earlier load of the library is foreign to the next.
TEST_F(VirtualCardAcceptance, NoUsableCards) {
    ASSERT_TRUE(serve({"--card", "4,refuse-config", "--card", "5"}));
    EXPECT_EQ(stderrOf([&] { EXPECT_EQ(TQX5903_ListDeviceDlg(), 1); }),
              shown("[Device list] There are 0 TQX5903 devices in your system, \n"));
    TQX5903_HANDLE kept = TQX5903_CreateDevice(1);
    ASSERT_TRUE(isHandle(kept));
    ASSERT_EQ(TQX5903_ReleaseDevice(kept), 1);
    auto entries = finish();
    EXPECT_EQ(entries, std::vector<Entry>{entry("TQX5903_CreateDevice", kGbkHandleInvalid)});

    lib_ = std::make_unique<Library>(sim_->root() + "/app2");
    ASSERT_TRUE(lib_->loaded());
    std::uint8_t in[16];
    EXPECT_EQ(TQX5903_GetDeviceDI(kept, in), 0) << "a handle of the earlier load";
    EXPECT_EQ(TQX5903_ReleaseDevice(kept), 0);
    TQX5903_HANDLE h = open(1);
    EXPECT_TRUE(isHandle(h));

    // No server at all: a card place that no server serves.
    SimProcess empty(SimProcess::DirectoriesOnly{});
    ASSERT_TRUE(empty.ready()) << empty.error();
    empty.useCardsInThisProcess();
    EXPECT_EQ(TQX5903_CreateDevice(0), TQX5903_INVALID_HANDLE);
    EXPECT_EQ(TQX5903_CreateDeviceEx(5), TQX5903_INVALID_HANDLE);
    EXPECT_EQ(stderrOf([&] { EXPECT_EQ(TQX5903_ListDeviceDlg(), 1); }),
              shown("[Device list] There are 0 TQX5903 devices in your system, \n"));
    sim_->useCardsInThisProcess();
    entries = finish();
    std::vector<Entry> expected(1 + 32, entry("TQX5903_CreateDevice", kNoDriver));
    expected.insert(expected.begin() + 1 + 32,
                    entry("TQX5903_CreateDeviceEx", "the device that the physical ID is 5 don't exist"));
    expected.insert(expected.end(), 32, entry("TQX5903_CreateDevice", kNoDriver));
    EXPECT_EQ(entries, expected);
}

// A program that unloads the library with a card still open: the unload
// closes it (the USB transport's context outlives the cards open at that
// moment), and the next load of the library opens the same card again.
TEST_P(CardAcceptance, ACardLeftOpenAtUnloadIsClosedByIt) {
    if (!serve({"--card", "1"})) return;
    ASSERT_TRUE(isHandle(TQX5903_CreateDevice(0)));
    lib_->unload();
    lib_ = std::make_unique<Library>(sim_->root() + "/app-again");
    ASSERT_TRUE(lib_->loaded());
    const TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    std::uint8_t flags[16] = {};
    EXPECT_EQ(TQX5903_GetDeviceDI(h, flags), 1);
}

// The library keeps no descriptor (on Windows: handle) and starts no thread
// of its own: after many requests and an acquisition, and after the
// release, the process has what it had before.
TEST_P(CardAcceptance, NoDescriptorsOrThreadsLeftBehind) {
    if (!serve({"--card", "1"})) return;
    // A thread started and ended first: a sanitizer's runtime starts a
    // helper thread of its own with the process's second thread. And a first
    // enumeration: it starts libusb, whose hot-plug monitor is a thread with
    // descriptors of its own for as long as the library stays loaded.
    std::thread([] {}).join();
    ASSERT_EQ(TQX5903_CreateDevice(31), TQX5903_INVALID_HANDLE);
    const std::size_t fds = openDescriptors(), threads = runningThreads();
    TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    const std::size_t open = openDescriptors();
    std::uint8_t flags[16] = {};
    std::uint32_t value = 0;
    for (int i = 0; i < 200; ++i) {
        flags[0] = static_cast<std::uint8_t>(i & 1);
        ASSERT_EQ(TQX5903_SetDeviceDO(h, flags), 1);
        ASSERT_EQ(TQX5903_GetDeviceDI(h, flags), 1);
        ASSERT_EQ(TQX5903_WriteDeviceDA(h, 0, i, 0), 1);
    }
    ASSERT_EQ(TQX5903_GetDeviceCNT(h, &value, 0), 1);
    EXPECT_EQ(value, 100u);
    const ADPara p = scanRecord(0, 3, 100000);
    ASSERT_EQ(TQX5903_InitDeviceAD(h, &p), 1);
    std::uint16_t words[1000];
    ASSERT_EQ(TQX5903_ReadDeviceAD(h, words, 1000, nullptr), 1);
    ASSERT_EQ(TQX5903_ReleaseDeviceAD(h), 1);
    EXPECT_EQ(runningThreads(), threads);
    EXPECT_EQ(openDescriptors(), open);

    // Sixteen threads at once on the handle: every request is answered.
    {
        std::vector<std::future<int>> burst;
        for (int t = 0; t < 16; ++t)
            burst.push_back(std::async(std::launch::async, [&] {
                int ok = 0;
                std::uint8_t in[16];
                for (int i = 0; i < 100; ++i) ok += TQX5903_GetDeviceDI(h, in);
                return ok;
            }));
        for (auto& b : burst) EXPECT_EQ(b.get(), 100);
    }
    EXPECT_EQ(runningThreads(), threads);
    ASSERT_EQ(TQX5903_ReleaseDevice(h), 1);
    forget(h);
    EXPECT_EQ(openDescriptors(), fds);
    EXPECT_EQ(runningThreads(), threads);
}

// The trigger level's code, seen exactly on a wired channel: the write that
// reaches the code crosses it, the write one below does not.
TEST_P(CardAcceptance, TriggerLevelCodesOnAWiredChannel) {
    if (!serve({"--card", "1"})) return;
    TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    struct Case {
        int millivolts, code, direction;
    };
    for (const Case c : {Case{-1, 2047, 0}, Case{1, 2048, 0}, Case{200000, 4095, 0}, Case{-10000, 0, 1},
                         Case{2500, 2560, 1}}) {
        SCOPED_TRACE(c.millivolts);
        const int step = c.direction == 0 ? 1 : -1;  // towards the level and across it
        ASSERT_EQ(TQX5903_WriteDeviceDA(h, 0, c.code - 2 * step, 0), 1);
        ASSERT_EQ(TQX5903_SetDeviceTrigLevel(h, c.millivolts), 1);
        ADPara p = scanRecord(0, 1, 40000);
        p.TriggerMode = 1;
        p.TriggerDir = c.direction;
        auto mover = std::async(std::launch::async, [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            const std::int32_t a = TQX5903_WriteDeviceDA(h, 0, c.code - step, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            return a + TQX5903_WriteDeviceDA(h, 0, c.code, 0);
        });
        ASSERT_EQ(TQX5903_InitDeviceAD(h, &p), 1);
        EXPECT_EQ(mover.get(), 2);
        std::uint16_t words[8];
        ASSERT_EQ(TQX5903_ReadDeviceAD(h, words, 8, nullptr), 1);
        ASSERT_EQ(TQX5903_ReleaseDeviceAD(h), 1);
        for (int i = 0; i < 8; i += 2) EXPECT_EQ(words[i], c.code) << i;  // channel 0, tag 0
        for (int i = 1; i < 8; i += 2) EXPECT_EQ(words[i], 0x1000) << i;  // channel 1, output 1 at 0
    }
}

// A read that the release form does not fill (group mode keeps its pauses)
// holds the release up for 2000 ms; then the stop goes out, ends the read,
// and the release succeeds.
TEST_P(CardAcceptance, ReleaseGoesOnAfterTwoSecondsWhenTheReadDoesNotEnd) {
    if (!serve({"--card", "1"})) return;
    TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    ADPara p = scanRecord(2, 2, 1000000);
    p.ADMode = 1;
    p.LoopsOfGroup = 600;      // 600 words at once ...
    p.GroupInterval = 700000;  // ... every 0.7 s
    ASSERT_EQ(TQX5903_InitDeviceAD(h, &p), 1);
    std::atomic<bool> reading{false};
    auto reader = std::async(std::launch::async, [&] {
        std::vector<std::uint16_t> words(1u << 20);
        std::uint32_t n = 0;
        reading = true;
        const std::int32_t ok = TQX5903_ReadDeviceAD(h, words.data(), 1u << 20, &n);
        return std::make_tuple(ok, n, Clock::now());
    });
    while (!reading) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = Clock::now();
    const double cpuBefore = threadCpuMs();
    EXPECT_EQ(TQX5903_ReleaseDeviceAD(h), 1);
    const double cpu = threadCpuMs() - cpuBefore;
    const auto released = Clock::now();
    const long took = msSince(start);
    EXPECT_GE(took, 1990);
    EXPECT_LT(took, 2600);
    // The release sleeps while it waits for the read.
    EXPECT_LT(cpu, 200.0) << "ms of processor time in a " << took << " ms release";
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    const auto [ok, n, ended] = reader.get();
    // The stop ends the read: over USB the transfer ends short and the read
    // succeeds with what it had; the virtual card fails it (995).
    EXPECT_EQ(ok, overUsb() ? 1 : 0);
    EXPECT_GT(n, 600u);
    EXPECT_LT(n, 1u << 20);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(ended - start).count(), 1990)
        << "the read ended before the stop";
    EXPECT_LE(ended, released + std::chrono::milliseconds(300));
    std::vector<Entry> expected;
    if (!overUsb()) expected.push_back(entry("TQX5903_ReadDeviceAD", "Read data failed...", "2(Dec)"));
    EXPECT_EQ(finish(), expected);
}

// The server, run in the program's own directory, ends without writing an
// error log over the program's.
TEST_F(VirtualCardAcceptance, TheServerLeavesTheProgramsLogAlone) {
    ASSERT_TRUE(serve({"--card", "1"}));
    lib_ = std::make_unique<Library>(sim_->root());  // the server's working directory
    ASSERT_TRUE(lib_->loaded());
    EXPECT_EQ(TQX5903_CreateDevice(3), TQX5903_INVALID_HANDLE);
    EXPECT_EQ(finish(), std::vector<Entry>{entry("TQX5903_CreateDevice", kNoDriver)});
    EXPECT_EQ(sim_->stop(), 0);
    const std::string log = readFile(sim_->root() + "/TQX5903Err.log");
    EXPECT_NE(log.find("   [TQX5903_CreateDevice] " + std::string(kNoDriver) + "  1(Dec)\r\n"), std::string::npos)
        << log;
}

}  // namespace
}  // namespace tqx::test::acceptance
