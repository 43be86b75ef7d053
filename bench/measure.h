// Small measuring helpers shared by the benchmarks.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace tqx::bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The value below which the fraction `p` (0..1) of the samples lie.
inline double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    const auto k = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k), samples.end());
    return samples[k];
}

inline double median(std::vector<double> samples) { return percentile(std::move(samples), 0.5); }

// Runs `body(threadIndex)` on `threads` threads that start together and
// returns the wall time from the common start until the last one finished.
inline double wallTimeOnThreads(int threads, const std::function<void(int)>& body) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            body(i);
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    const auto start = Clock::now();
    go.store(true, std::memory_order_release);
    for (auto& t : pool) t.join();
    return secondsSince(start);
}

}  // namespace tqx::bench
