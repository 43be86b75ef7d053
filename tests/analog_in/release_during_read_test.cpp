// Stopping an acquisition from one thread while another thread's read is
// blocked in the driver: the arrangement every caller of the card uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "analog_in/analog_in.h"
#include "platform/system.h"
#include "tests/analog_in/card_fixture.h"

namespace tqx::testing {
namespace {

using Strings = std::vector<std::string>;

// Only to keep a broken build from hanging the test run.
constexpr auto kHangLimit = std::chrono::seconds(20);

class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        return opened_.wait_for(lock, kHangLimit, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;  // guarded by mutex_
};

class ReleaseDuringReadTest : public CardTest {
protected:
    // Makes the card's next sample read block until readMayReturn opens.
    void blockSampleReads() {
        driver.card(0).onSampleRead = [this](void*, std::uint32_t) {
            readStarted.open();
            readMayReturn.wait();
            sentWhenReadReturned = sent();
            return Outcome{};
        };
    }
    void startReader() {
        reader = std::thread([this] { readResult = TQX5903_ReadDeviceAD(h, buffer.data(), 256, &wordsRead); });
    }
    void finishReader() {
        readMayReturn.open();
        if (reader.joinable()) reader.join();
    }

    const std::string releaseForm = wrote(0, "01 00 00 00 00 0B 01");
    const std::string cleared = wrote(0, "01");
    const std::string stop = wrote(0, "02 00");

    Gate readStarted, readMayReturn;
    std::thread reader;
    std::vector<std::uint16_t> buffer = std::vector<std::uint16_t>(256);
    std::uint32_t wordsRead = 0;
    std::int32_t readResult = -1;
    Strings sentWhenReadReturned;  // written by the reader before it returns
};

TEST_F(ReleaseDuringReadTest, ReleaseWaitsForTheOutstandingReadAndStopsAsSoonAsItReturns) {
    blockSampleReads();
    startReader();
    std::thread controller;
    std::int32_t releaseResult = -1;
    std::atomic<bool> released{false};
    const std::string trigLevel = wrote(1, "01 00 00 08");
    if (readStarted.wait()) {
        // A command on the other pipe is not held up by the read.
        EXPECT_EQ(TQX5903_SetDeviceTrigLevel(h, 0), 1);
        controller = std::thread([&] {
            releaseResult = TQX5903_ReleaseDeviceAD(h);
            released = true;
        });
        // Only the end of the read (or the wait's limit) ends the wait: the
        // stop has not gone out while the read is blocked.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(released.load());
        EXPECT_EQ(sent(), (Strings{readFrom(2, 512), trigLevel, releaseForm}));
    } else {
        ADD_FAILURE() << "the read never reached the driver";
    }
    const auto returned = std::chrono::steady_clock::now();
    finishReader();
    if (controller.joinable()) controller.join();
    // Woken by the read's return, not by the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - returned, std::chrono::milliseconds(1000));

    EXPECT_EQ(sentWhenReadReturned, (Strings{readFrom(2, 512), trigLevel, releaseForm}));
    EXPECT_EQ(sent(), (Strings{readFrom(2, 512), trigLevel, releaseForm, cleared, stop}));
    EXPECT_EQ(readResult, 1);
    EXPECT_EQ(wordsRead, 256u);
    EXPECT_EQ(releaseResult, 1);
    EXPECT_TRUE(logged().empty());
}

TEST_F(ReleaseDuringReadTest, ReleaseGoesOnAfterTheWaitLimitWhileTheReadNeverReturns) {
    blockSampleReads();
    startReader();
    if (readStarted.wait()) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(TQX5903_ReleaseDeviceAD(h), 1);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, std::chrono::milliseconds(1990));
        EXPECT_LT(waited, std::chrono::milliseconds(kHangLimit));
        EXPECT_EQ(sent(), (Strings{readFrom(2, 512), releaseForm, cleared, stop}));
        EXPECT_EQ(record().readInProgress.load(), 1);
    } else {
        ADD_FAILURE() << "the read never reached the driver";
    }
    finishReader();
    EXPECT_EQ(readResult, 1);
    EXPECT_EQ(record().readInProgress.load(), 0);
    EXPECT_TRUE(logged().empty());
}

// Initialisations with two different records and releases on three threads
// at once: every parameter packet is one record's, never a mix of both.
TEST_F(CardTest, OverlappingInitialisationsAndReleasesSendWholeRecords) {
    FakeClock clock;
    FakeClock::autoAdvance = 1;
    const ADPara first = {1, 1, 2, 5, 20000, 1, 100, 2, 1, 1, 1, 1, 1, 20, 1};
    const ADPara second = {2, 0, 9, 14, 50000, 2, 300, 3, 2, 0, 2, 0, 0, 40, 0};
    std::vector<std::vector<std::uint8_t>> allowed;
    for (const device::AdParams& params : {analog_in::toAdParams(first), analog_in::toAdParams(second), device::AdParams{}}) {
        for (const auto form : {analog_in::ParamForm::Normal, analog_in::ParamForm::Release, analog_in::ParamForm::Cleared}) {
            const device::CommandPacket packet = analog_in::buildParamPacket(params, form);
            allowed.emplace_back(packet.bytes.begin(), packet.bytes.end());
            for (const std::uint8_t action : {wire::adrun::kStart, wire::adrun::kStop}) {
                const device::CommandPacket run = analog_in::buildRunPacket(packet, action);
                allowed.emplace_back(run.bytes.begin(), run.bytes.end());
            }
        }
    }

    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    for (const ADPara* record : {&first, &second})
        threads.emplace_back([this, record] {
            for (int i = 0; i < kRounds; ++i) TQX5903_InitDeviceAD(h, record);
        });
    threads.emplace_back([this] {
        for (int i = 0; i < kRounds; ++i) TQX5903_ReleaseDeviceAD(h);
    });
    for (auto& thread : threads) thread.join();

    int packets = 0;
    for (const Request& r : driver.requests()) {
        if (r.code != wire::kRequestBulkWrite || r.pipe() != wire::kPipeAdControl) continue;
        ++packets;
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), r.written), allowed.end())
            << "a packet of no one record: " << describe(r);
    }
    EXPECT_EQ(packets, 2 * kRounds * 2 + kRounds * 3);
    const device::AdParams last = record().adParams.load();
    EXPECT_TRUE(last == analog_in::toAdParams(first) || last == analog_in::toAdParams(second));
}

}  // namespace
}  // namespace tqx::testing
