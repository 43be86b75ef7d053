// Many threads at once on the parts of the library that threads share: the
// device pool (opens and releases), the error log (failures from everywhere),
// and acquisitions read and released on different cards at the same time.
// Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TQX5903.h"
#include "core/core.h"
#include "device/device.h"
#include "tests/fakes/test_support.h"

namespace tqx {
namespace {

TEST(Stress, OpensReleasesAndLoggedFailuresFromManyThreads) {
    testing::FakeDriver driver;
    for (std::uint8_t id = 0; id < 3; ++id) driver.addCard(id);
    core::clearLogForTesting();

    constexpr int kThreads = 8;
    constexpr int kRounds = 150;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            char message[128];
            for (int i = 0; i < kRounds; ++i) {
                void* h = TQX5903_CreateDevice((t + i) % 3);
                std::int32_t lgc = -1, phys = -1;
                if (!device::isValidDeviceHandle(h) || TQX5903_GetDeviceCurrentID(h, &lgc, &phys) != 1 ||
                    phys != (t + i) % 3 || TQX5903_ReleaseDevice(h) != 1)
                    ++failures;
                if (TQX5903_CreateDevice(40) != TQX5903_INVALID_HANDLE) ++failures;
                if (TQX5903_GetLastErrorEx("TQX5903_CreateDevice", message) != 1) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(driver.openConnections(), 0);
    EXPECT_LE(core::logSize(), core::kMaxLogEntries + 1);
}

TEST(Stress, AcquisitionsOnDifferentCardsAtOnce) {
    testing::FakeDriver driver;
    testing::FakeClock clock;  // no real 30 ms pauses
    constexpr int kCards = 3;
    for (std::uint8_t id = 0; id < kCards; ++id) {
        driver.addCard(id).onSampleRead = [](void* out, std::uint32_t length) {
            auto* words = static_cast<std::uint16_t*>(out);
            for (std::uint32_t i = 0; i < length / 2; ++i) words[i] = static_cast<std::uint16_t>(i);
            std::this_thread::yield();
            return testing::Outcome{};
        };
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> controllers;
    for (int card = 0; card < kCards; ++card) {
        controllers.emplace_back([&, card] {
            void* h = TQX5903_CreateDevice(card);
            ADPara para = {0, 0, 0, 3, 100000, 3, 1000, 1, 0, 0, 0, 0, 0, 10, 0};
            for (int cycle = 0; cycle < 20; ++cycle) {
                if (TQX5903_InitDeviceAD(h, &para) != 1) ++failures;
                std::atomic<bool> stop{false};
                std::thread reader([&] {
                    std::vector<std::uint16_t> buffer(1024);
                    while (!stop.load()) {
                        std::uint32_t got = 0;
                        if (TQX5903_ReadDeviceAD(h, buffer.data(), 1024, &got) != 1 || got != 1024) ++failures;
                    }
                });
                std::this_thread::yield();
                stop = true;
                if (TQX5903_ReleaseDeviceAD(h) != 1) ++failures;
                reader.join();
            }
            if (TQX5903_ReleaseDevice(h) != 1) ++failures;
        });
    }
    for (auto& th : controllers) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(driver.openConnections(), 0);
}

}  // namespace
}  // namespace tqx
