// The error log: the cost of one append, and of one lookup on a full log
// that has to be searched from the newest entry back to the oldest; each on
// one thread and on eight at once.
#include <benchmark/benchmark.h>

#include "TQX5903.h"
#include "bench/measure.h"
#include "bench/names.h"
#include "core/core.h"

namespace tqx::bench {

namespace {

constexpr const char* kReadName = "TQX5903_ReadDeviceAD";
constexpr const char* kReadFailed = "Read data failed...";
constexpr const char* kReleaseName = "TQX5903_ReleaseDevice";
constexpr const char* kInvalidHandle = "Device handle is invalid ...";

constexpr int kRounds = 5;

// Median over a few rounds of the wall time per call with every thread busy,
// that is the time the whole process needs per call: on one thread it is the
// call's own cost, on eight it shows whether the threads hold each other up.
void publishPerCall(benchmark::State& state, int threads, std::size_t callsPerThread,
                    const std::function<void()>& call) {
    std::vector<double> perCall;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            const double wall = wallTimeOnThreads(threads, [&](int) {
                for (std::size_t i = 0; i < callsPerThread; ++i) call();
            });
            perCall.push_back(wall * 1e9 / static_cast<double>(callsPerThread * static_cast<std::size_t>(threads)));
        }
    }
    state.counters["ns_per_call"] = median(perCall);
    state.counters["threads"] = threads;
}

void logErrorBench(benchmark::State& state, int threads) {
    core::clearLogForTesting();
    publishPerCall(state, threads, 100'000, [] { core::logError(2, kReadName, kReadFailed); });
    core::clearLogForTesting();
}

// A full log: the looked-up name is only in the oldest of its 257 entries.
void fillLogForLookup() {
    core::clearLogForTesting();
    core::logError(2, kReadName, kReadFailed);
    while (core::logSize() <= core::kMaxLogEntries) core::logError(1, kReleaseName, kInvalidHandle);
}

void lookupBench(benchmark::State& state, int threads) {
    fillLogForLookup();
    publishPerCall(state, threads, 20'000, [] {
        // Room for the longest message, the name and the brackets.
        char message[128];
        benchmark::DoNotOptimize(TQX5903_GetLastErrorEx(kReadName, message));
        benchmark::ClobberMemory();
    });
    core::clearLogForTesting();
}

const bool registered = [] {
    benchmark::RegisterBenchmark(names::kLogError1, logErrorBench, 1)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(names::kLogError8, logErrorBench, 8)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(names::kLookup1, lookupBench, 1)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(names::kLookup8, lookupBench, 8)->Iterations(1)->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace

}  // namespace tqx::bench
