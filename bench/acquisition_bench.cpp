// Acquisitions in real time on a paced virtual card: the CPU the application
// process spends on a long fast acquisition, and how soon a release returns
// while a reader waits on a slow one.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <time.h>

#include "TQX5903.h"
#include "bench/environment.h"
#include "bench/measure.h"
#include "bench/names.h"
#include "wire/packet_layout.h"

namespace tqx::bench {

namespace {

double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU time of the calling thread alone.
double threadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The overrun flag of the virtual card: status byte 14, bit 0, set when the
// card had to drop samples because the reader fell behind.
constexpr std::size_t kOverrunByte = 14;

// 16 channels at 1 MS/s for 10 s (or the shorter time asked for), read the
// way applications do: a worker thread reads 16,384-word blocks in a loop
// while the main thread waits and finally releases the acquisition from
// outside.
void pacedAcquisition(benchmark::State& state) {
    constexpr int kFrequency = 1'000'000;
    const double seconds = pacedSeconds();
    constexpr std::uint32_t kWordsPerRead = 16'384;

    OpenCard card(pacedCard());
    if (card.handle == nullptr) {
        state.SkipWithError(card.error.c_str());
        return;
    }
    const ADPara record = acquisitionRecord(0, 15, kFrequency);
    double cpu = 0, wall = 0, wordsRead = 0, dataSeconds = 0;
    bool overrun = false;
    for (auto _ : state) {
        const double cpuStart = processCpuSeconds();
        const auto start = Clock::now();
        if (TQX5903_InitDeviceAD(card.handle, &record) != 1) {
            state.SkipWithError("TQX5903_InitDeviceAD failed");
            return;
        }
        const auto dataStart = Clock::now();
        std::atomic<bool> stopping{false};
        std::uint64_t words = 0;
        std::thread reader([&] {
            std::vector<std::uint16_t> buffer(kWordsPerRead);
            while (!stopping.load(std::memory_order_relaxed)) {
                std::uint32_t got = 0;
                const bool ok = TQX5903_ReadDeviceAD(card.handle, buffer.data(), kWordsPerRead, &got) == 1;
                words += got;
                if (!ok) break;
            }
        });
        std::this_thread::sleep_until(start + std::chrono::duration<double>(seconds));
        stopping.store(true);
        std::uint8_t status[512] = {};
        std::uint32_t bytes = 0;
        if (BulkRead(card.handle, wire::kPipeStatus, status, sizeof status, &bytes) == 1)
            overrun = (status[kOverrunByte] & 1) != 0;
        dataSeconds = secondsSince(dataStart);
        TQX5903_ReleaseDeviceAD(card.handle);
        reader.join();
        wall = secondsSince(start);
        cpu = processCpuSeconds() - cpuStart;
        wordsRead = static_cast<double>(words);
    }
    state.counters["cpu_s"] = cpu;
    state.counters["wall_s"] = wall;
    state.counters["words"] = wordsRead;
    state.counters["expected_words"] = dataSeconds * kFrequency;
    state.counters["overrun"] = overrun ? 1 : 0;
}

// A slow acquisition with a reader waiting for more words than it will get
// soon; the release switches the card to its fast release clock, the read
// drains, and the release returns. Its time is set beside the time the
// remaining words need at that clock.
void stopLatency(benchmark::State& state) {
    constexpr int kFrequency = 10'000;
    constexpr std::uint32_t kWordsPerRead = 16'384;
    constexpr auto kReaderHead = std::chrono::milliseconds(30);
    constexpr double kReleaseClockHz = double{wire::adparam::kBaseClockHz} / wire::adparam::kReleaseDivider;
    constexpr int kTrials = 5;

    OpenCard card(pacedCard());
    if (card.handle == nullptr) {
        state.SkipWithError(card.error.c_str());
        return;
    }
    const ADPara record = acquisitionRecord(0, 0, kFrequency);
    std::vector<double> releaseMs, drainMs, excessMs;
    bool ok = true;
    for (auto _ : state) {
        for (int trial = 0; trial < kTrials; ++trial) {
            if (TQX5903_InitDeviceAD(card.handle, &record) != 1) {
                state.SkipWithError("TQX5903_InitDeviceAD failed");
                return;
            }
            const auto started = Clock::now();
            bool readOk = false;
            std::thread reader([&] {
                std::vector<std::uint16_t> buffer(kWordsPerRead);
                std::uint32_t got = 0;
                readOk = TQX5903_ReadDeviceAD(card.handle, buffer.data(), kWordsPerRead, &got) == 1 &&
                         got == kWordsPerRead;
            });
            std::this_thread::sleep_for(kReaderHead);
            const auto releaseStart = Clock::now();
            const bool released = TQX5903_ReleaseDeviceAD(card.handle) == 1;
            const double release = secondsSince(releaseStart) * 1e3;
            reader.join();
            ok = ok && released && readOk;

            // Words the slow clock had made by the release: the rest waits
            // for the release clock.
            const double made = std::chrono::duration<double>(releaseStart - started).count() * kFrequency;
            const double drain = std::max(0.0, kWordsPerRead - made) / kReleaseClockHz * 1e3;
            releaseMs.push_back(release);
            drainMs.push_back(drain);
            excessMs.push_back(release - drain);
        }
    }
    if (!ok) {
        state.SkipWithError("a release or the drained read failed");
        return;
    }
    state.counters["release_ms"] = median(releaseMs);
    state.counters["drain_ms"] = median(drainMs);
    state.counters["worst_excess_ms"] = percentile(excessMs, 1.0);
}

// The CPU time of a release while a large read is outstanding, on the
// releasing thread alone: the release waits for the read to end (at most 2 s,
// which a million words at the release clock take longer than), and the wait
// itself should cost next to nothing. Set beside the release's own duration.
void releaseCpu(benchmark::State& state) {
    constexpr int kFrequency = 10'000;
    constexpr std::uint32_t kWordsPerRead = 1u << 20;
    constexpr auto kReaderHead = std::chrono::milliseconds(30);
    constexpr int kTrials = 3;

    OpenCard card(pacedCard());
    if (card.handle == nullptr) {
        state.SkipWithError(card.error.c_str());
        return;
    }
    const ADPara record = acquisitionRecord(0, 0, kFrequency);
    std::vector<double> cpuMs, wallMs;
    bool ok = true;
    for (auto _ : state) {
        for (int trial = 0; trial < kTrials; ++trial) {
            if (TQX5903_InitDeviceAD(card.handle, &record) != 1) {
                state.SkipWithError("TQX5903_InitDeviceAD failed");
                return;
            }
            std::thread reader([&] {
                std::vector<std::uint16_t> buffer(kWordsPerRead);
                std::uint32_t got = 0;
                TQX5903_ReadDeviceAD(card.handle, buffer.data(), kWordsPerRead, &got);
            });
            std::this_thread::sleep_for(kReaderHead);
            const double cpuStart = threadCpuSeconds();
            const auto releaseStart = Clock::now();
            ok = TQX5903_ReleaseDeviceAD(card.handle) == 1 && ok;
            wallMs.push_back(secondsSince(releaseStart) * 1e3);
            cpuMs.push_back((threadCpuSeconds() - cpuStart) * 1e3);
            reader.join();
        }
    }
    if (!ok) {
        state.SkipWithError("a release failed");
        return;
    }
    state.counters["cpu_ms"] = median(cpuMs);
    state.counters["wall_ms"] = median(wallMs);
}

const bool registered = [] {
    benchmark::RegisterBenchmark(names::kReleaseCpu, releaseCpu)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(names::kStopLatency, stopLatency)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(names::kPaced, pacedAcquisition)->Iterations(1)->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace

}  // namespace tqx::bench
