// Soak: a paced virtual card (`tqx5903 sim` as a process of its own) read
// through the real shared library in init / read / release cycles, the way
// an application acquires for hours. Every word of every cycle is checked
// against the card's test signals, so a lost, repeated or reordered word
// fails at once; the card's overrun flag must stay clear; and the process's
// resident memory and open descriptors must not grow from one cycle to the
// next.
//
// Short by default (about two seconds, part of every test run). For a long
// run, give the seconds in TQX_SOAK_SECONDS:
//   TQX_SOAK_SECONDS=900 build/tests/soak_tests
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "TQX5903.h"
#include "tests/e2e/sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Channels 8-15 carry the card's test sines, f = (channel - 7) x 100 Hz.
constexpr int kFirstChannel = 8;
constexpr int kChannels = 8;
// 50 kHz: a divider of 800 base-clock ticks between samples, so sample n
// of an acquisition lies at t = n x 20 us, and the whole scan pattern
// repeats every 1000 samples (a multiple of the 8-channel scan, and 20 ms:
// two periods of the 100 Hz sine, a whole number of the others). The card's
// buffer then holds 1.3 s of samples, room enough for a loaded machine.
constexpr int kFrequency = 50'000;
constexpr double kSampleSeconds = 1.0 / kFrequency;
constexpr std::size_t kPatternWords = 1000;
// The words the library reads and discards when it starts an acquisition.
constexpr std::size_t kDiscardedWords = 512;
// Reads of 4096 words, 82 ms of samples each; five of them to a cycle.
constexpr std::uint32_t kReadWords = 4096;
constexpr int kReadsPerCycle = 5;

constexpr std::size_t kOverrunByte = 14;  // status block, bit 0: samples were dropped

bool isHandle(TQX5903_HANDLE h) { return h != nullptr && h != TQX5903_INVALID_HANDLE; }

bool builtWithAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// The word the card delivers as sample n of an acquisition:
// channel << 12 | 2048 + round(2047 sin(2 pi f t)), f = (channel - 7) x 100 Hz.
std::vector<std::uint16_t> expectedPattern() {
    std::vector<std::uint16_t> words(kPatternWords);
    for (std::size_t n = 0; n < kPatternWords; ++n) {
        const int channel = kFirstChannel + static_cast<int>(n % kChannels);
        const double f = (channel - 7) * 100.0;
        const double t = static_cast<double>(n) * kSampleSeconds;
        const auto code = static_cast<int>(2048 + std::lround(2047.0 * std::sin(2.0 * std::numbers::pi * f * t)));
        words[n] = static_cast<std::uint16_t>(channel << 12 | code);
    }
    return words;
}

std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

int openDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int n = 0;
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
    return n;
}

double soakSeconds() {
    const char* text = std::getenv("TQX_SOAK_SECONDS");
    if (text == nullptr || *text == '\0') return 2.0;
    const double seconds = std::atof(text);
    return seconds > 0 ? seconds : 2.0;
}

struct Footprint {
    std::size_t resident;
    int descriptors;
};

Footprint footprint() { return {residentBytes(), openDescriptors()}; }

}  // namespace

TEST(Soak, PacedCyclesDeliverAContinuousStreamWithoutOverrunOrGrowth) {
    tqx::test::SimProcess sim({"--card", "1"});
    ASSERT_TRUE(sim.ready()) << sim.error();
    sim.useInThisProcess();

    TQX5903_HANDLE h = TQX5903_CreateDevice(0);
    ASSERT_TRUE(isHandle(h));

    ADPara para{};
    ASSERT_EQ(TQX5903_ResetParaAD(h, &para), 1);  // the defaults, then the scan of the test sines
    para.FirstChannel = kFirstChannel;
    para.LastChannel = kFirstChannel + kChannels - 1;
    para.Frequency = kFrequency;

    const std::vector<std::uint16_t> pattern = expectedPattern();
    std::vector<std::uint16_t> buffer(kReadWords);
    const double seconds = soakSeconds();
    const auto start = Clock::now();
    Footprint before{};
    int cycles = 0;
    std::uint64_t wordsChecked = 0;

    while (cycles < 2 || std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        ASSERT_EQ(TQX5903_InitDeviceAD(h, &para), 1) << "cycle " << cycles;
        // Word n of the acquisition; the first 512 went to the library's discard.
        std::uint64_t n = kDiscardedWords;
        for (int r = 0; r < kReadsPerCycle; ++r) {
            std::uint32_t read = 0;
            ASSERT_EQ(TQX5903_ReadDeviceAD(h, buffer.data(), kReadWords, &read), 1) << "cycle " << cycles;
            ASSERT_EQ(read, kReadWords);
            for (std::uint32_t i = 0; i < read; ++i, ++n) {
                // The first wrong word says where the stream broke; the rest would only repeat it.
                if (buffer[i] != pattern[n % kPatternWords]) {
                    std::size_t shift = 0;
                    while (shift < kPatternWords && pattern[(n + shift) % kPatternWords] != buffer[i]) ++shift;
                    FAIL() << "cycle " << cycles << ", word " << n << ": got 0x" << std::hex << buffer[i]
                           << ", expected 0x" << pattern[n % kPatternWords] << std::dec
                           << " (the word of position +" << shift << " mod " << kPatternWords << ")";
                }
            }
        }
        wordsChecked += n - kDiscardedWords;

        std::array<std::uint8_t, 512> status{};
        std::uint32_t got = 0;
        ASSERT_EQ(BulkRead(h, 3, status.data(), status.size(), &got), 1);
        ASSERT_EQ(got, status.size());
        EXPECT_EQ(status[kOverrunByte] & 1, 0) << "the card dropped samples in cycle " << cycles;

        ASSERT_EQ(TQX5903_ReleaseDeviceAD(h), 1) << "cycle " << cycles;
        // The first cycle settles the process (buffers, sockets, the
        // store's connection); every later one must leave it as it was.
        if (++cycles == 1) before = footprint();
    }
    const Footprint after = footprint();
    EXPECT_EQ(TQX5903_ReleaseDevice(h), 1);

    std::printf("soak: %d cycles, %llu words checked in %.1f s; resident %zu -> %zu KiB, descriptors %d -> %d\n",
                cycles, static_cast<unsigned long long>(wordsChecked),
                std::chrono::duration<double>(Clock::now() - start).count(), before.resident / 1024,
                after.resident / 1024, before.descriptors, after.descriptors);
    EXPECT_EQ(after.descriptors, before.descriptors) << "descriptors left open by the cycles";
    // Freed memory goes to AddressSanitizer's quarantine rather than back
    // to the heap, so resident size only means something in a plain build;
    // there, leaks show as LeakSanitizer reports instead.
    if (!builtWithAddressSanitizer()) {
        EXPECT_LE(after.resident, before.resident + 4u * 1024 * 1024) << "resident memory grew over the cycles";
    }
}
