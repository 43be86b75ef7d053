// The microsecond wait: how far past the requested time TQX5903_DelayTimeUs
// returns, at the 99th percentile, measured on the monotonic clock around
// the call (so the call's own entry and exit count against it).
#include <benchmark/benchmark.h>

#include "TQX5903.h"
#include "bench/measure.h"
#include "bench/names.h"
#include "bench/quiet_card.h"

namespace tqx::bench {

namespace {

// About a fifth of a second of waiting for each length, and never fewer than a
// thousand samples for the percentile.
std::size_t samplesFor(int microseconds) { return std::max<std::size_t>(1000, 1'000'000 / static_cast<std::size_t>(microseconds) / 5); }

void delayBench(benchmark::State& state, int microseconds) {
    QuietCardScope card;
    if (card.handle == nullptr) {
        state.SkipWithError("cannot open the in-process card");
        return;
    }
    std::vector<double> durations;
    for (auto _ : state) {
        for (int i = 0; i < 10; ++i) TQX5903_DelayTimeUs(card.handle, microseconds);
        const std::size_t n = samplesFor(microseconds);
        durations.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const auto start = Clock::now();
            const int ok = TQX5903_DelayTimeUs(card.handle, microseconds);
            const double us = secondsSince(start) * 1e6;
            if (ok != 1) {
                state.SkipWithError("TQX5903_DelayTimeUs refused the handle");
                return;
            }
            durations.push_back(us);
        }
    }
    state.counters["requested_us"] = microseconds;
    state.counters["median_us"] = median(durations);
    state.counters["p99_us"] = percentile(durations, 0.99);
    state.counters["max_us"] = percentile(durations, 1.0);
}

const bool registered = [] {
    for (const int us : names::kDelays)
        benchmark::RegisterBenchmark(names::delay(us).c_str(), delayBench, us)->Iterations(1)->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace

}  // namespace tqx::bench
