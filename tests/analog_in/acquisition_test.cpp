// Starting, reading and stopping an acquisition and the trigger level, as
// conversations with a fake card.
#include <gtest/gtest.h>

#include <chrono>

#include <cstdint>
#include <functional>
#include <vector>

#include "analog_in/analog_in.h"
#include "platform/errors.h"
#include "platform/system.h"
#include "tests/analog_in/card_fixture.h"

namespace tqx::testing {
namespace {

using Strings = std::vector<std::string>;

const std::string kDefaultNormal = "01 00 01 00 0C 40 06 00 00 40 9C 00 00 01 00 00 00 0A";
const std::string kDefaultStart = "02 01 01 00 0C 40 06 00 00 40 9C 00 00 01 00 00 00 0A";

// A record that sets a bit in every field, with its packets.
ADPara mixedRecord() {
    ADPara p{};
    p.CheckStsMode = 2;
    p.ADMode = 1;
    p.FirstChannel = 3;
    p.LastChannel = 5;
    p.Frequency = 100000;  // divider 400
    p.InputRange = 1;
    p.GroupInterval = 5;   // 200 ticks
    p.LoopsOfGroup = 3;
    p.Gains = 1;
    p.TriggerMode = 3;
    p.TriggerSource = 1;
    p.TriggerType = 1;
    p.TriggerDir = 2;
    p.TrigWindow = 20;
    p.GroundingMode = 1;
    return p;
}
const std::string kMixedNormal = "01 03 05 2F 07 90 01 00 00 C8 00 00 00 03 00 01 02 14";
const std::string kMixedStart = "02 01 05 2F 07 90 01 00 00 C8 00 00 00 03 00 01 02 14";
const std::string kMixedRelease = "01 03 05 29 01 0B 01 00 00 C8 00 00 00 03 00 01 02 14";

const std::string kCleared = "01";
const std::string kStop = "02 00";

constexpr std::uint32_t kDriverError = platform::kErrorGenFailure;

using AcquisitionTest = CardTest;

// --- InitDeviceAD ------------------------------------------------------------

TEST_F(AcquisitionTest, InitSendsParametersPausesStartsAndDiscardsTheFirstWords) {
    const struct {
        ADPara record;
        std::string normal, start;
    } cases[] = {
        {analog_in::toRecord(analog_in::kDefaultParams), kDefaultNormal, kDefaultStart},
        {mixedRecord(), kMixedNormal, kMixedStart},
    };
    FakeClock clock;
    for (const auto& c : cases) {
        driver.clearRequests();
        driver.clearFailures();
        FakeClock::slept = 0;
        // How long the library had paused when each request reached the card.
        std::vector<std::uint32_t> sleptAt;
        driver.failWhen([&](const Request&) { sleptAt.push_back(FakeClock::slept); return false; }, kDriverError);

        EXPECT_EQ(TQX5903_InitDeviceAD(h, &c.record), 1);
        EXPECT_EQ(sent(), (Strings{wrote(0, c.normal), wrote(0, c.start), readFrom(2, 1024)}));
        EXPECT_EQ(sleptAt, (std::vector<std::uint32_t>{0, 30, 30}));
        EXPECT_EQ(record().adParams.load(), analog_in::toAdParams(c.record));
    }
    EXPECT_TRUE(logged().empty());
}

TEST_F(AcquisitionTest, InitStopsAtTheFirstFailureAndKeepsTheNewRecord) {
    const struct {
        const char* label;
        std::size_t failingRequest;
        Strings requests;
        Strings log;
        std::uint32_t lastError;
    } cases[] = {
        {"parameters", 0, {wrote(0, kMixedNormal)},
         {"TQX5903_InitDeviceAD|Set parameters failed...|1(Dec)"}, 1},
        {"start", 1, {wrote(0, kMixedNormal), wrote(0, kMixedStart)},
         {"TQX5903_InitDeviceAD|Start AD failed...|1(Dec)"}, 1},
        {"first read", 2, {wrote(0, kMixedNormal), wrote(0, kMixedStart), readFrom(2, 1024)},
         {"TQX5903_ReadDeviceAD|Read data failed...|2(Dec)", "TQX5903_InitDeviceAD|Initialize failed...|2(Dec)"}, 2},
    };
    FakeClock clock;
    const ADPara params = mixedRecord();
    for (const auto& c : cases) {
        core::clearLogForTesting();
        driver.clearRequests();
        record().adParams.store({});
        driver.failNthRequest(c.failingRequest, kDriverError);

        EXPECT_EQ(TQX5903_InitDeviceAD(h, &params), 0) << c.label;
        EXPECT_EQ(sent(), c.requests) << c.label;
        EXPECT_EQ(logged(), c.log) << c.label;
        EXPECT_EQ(platform::lastError(), c.lastError) << c.label;
        EXPECT_EQ(record().adParams.load(), analog_in::toAdParams(params)) << c.label;
    }
}

// --- ReadDeviceAD --------------------------------------------------------------

TEST_F(AcquisitionTest, ReadIsOneRequestStraightIntoTheCallersBuffer) {
    const struct {
        const char* label;
        std::uint32_t nWords;
        bool withCount;
        Outcome outcome;
        std::int32_t result;
        std::uint32_t length;  // bytes asked of the driver
        std::uint32_t count;   // what *pWordsRead holds afterwards
        Strings log;
    } cases[] = {
        {"full read", 256, true, {}, 1, 512, 256, {}},
        {"odd byte count rounds down", 512, true, {true, 0, 1023}, 1, 1024, 511, {}},
        {"no words", 0, true, {}, 1, 0, 0, {}},
        {"the largest word count", 0x7FFFFFFFu, true, {true, 0, 64}, 1, 0xFFFFFFFEu, 32, {}},
        {"no count wanted", 256, false, {}, 1, 512, 0xDEAD, {}},
        {"failure still stores the count", 256, true, {false, platform::kErrorOperationAborted, 100}, 0, 512, 50,
         {"TQX5903_ReadDeviceAD|Read data failed...|2(Dec)"}},
        {"failure without a count", 256, true, {false, platform::kErrorOperationAborted, 0}, 0, 512, 0,
         {"TQX5903_ReadDeviceAD|Read data failed...|2(Dec)"}},
    };
    std::vector<std::uint16_t> buffer(1024);
    void* reached = nullptr;
    std::int32_t flagDuringRead = -1;
    for (const auto& c : cases) {
        core::clearLogForTesting();
        driver.clearRequests();
        driver.card(0).onSampleRead = [&, outcome = c.outcome](void* out, std::uint32_t) {
            reached = out;
            flagDuringRead = record().readInProgress.load();
            return outcome;
        };
        reached = nullptr;
        std::uint32_t count = 0xDEAD;

        EXPECT_EQ(TQX5903_ReadDeviceAD(h, buffer.data(), c.nWords, c.withCount ? &count : nullptr), c.result) << c.label;
        EXPECT_EQ(sent(), Strings{readFrom(2, c.length)}) << c.label;
        EXPECT_EQ(reached, buffer.data()) << c.label;
        EXPECT_EQ(flagDuringRead, 1) << c.label;
        EXPECT_EQ(record().readInProgress.load(), 0) << c.label;
        EXPECT_EQ(count, c.count) << c.label;
        EXPECT_EQ(logged(), c.log) << c.label;
    }
}

// --- ReleaseDeviceAD -------------------------------------------------------------

TEST_F(AcquisitionTest, ReleaseWithoutAReaderSendsItsThreePacketsWithoutWaiting) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TQX5903_ReleaseDeviceAD(h), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000)) << "no read to wait for";
    // Never initialised: the release form of the all-zero record.
    EXPECT_EQ(sent(), (Strings{wrote(0, "01 00 00 00 00 0B 01"), wrote(0, kCleared), wrote(0, kStop)}));

    // After an initialisation the release form comes from the stored record,
    // and the record survives the release.
    const ADPara mixed = mixedRecord();
    ASSERT_EQ(TQX5903_InitDeviceAD(h, &mixed), 1);
    driver.clearRequests();
    EXPECT_EQ(TQX5903_ReleaseDeviceAD(h), 1);
    EXPECT_EQ(sent(), (Strings{wrote(0, kMixedRelease), wrote(0, kCleared), wrote(0, kStop)}));
    EXPECT_EQ(record().adParams.load(), analog_in::toAdParams(mixed));
    EXPECT_TRUE(logged().empty());
}

TEST_F(AcquisitionTest, ReleaseFailuresAfterTheReleaseFormAreLoggedAndStopTheSequence) {
    const std::string releaseForm = wrote(0, "01 00 00 00 00 0B 01");
    const struct {
        const char* label;
        std::size_t failingRequest;
        std::int32_t result;
        Strings requests;
        Strings log;
    } cases[] = {
        {"release form", 0, 1, {releaseForm, wrote(0, kCleared), wrote(0, kStop)}, {}},
        {"cleared form", 1, 0, {releaseForm, wrote(0, kCleared)},
         {"TQX5903_ReleaseDeviceAD|Device handle is invalid ...|1(Dec)"}},
        {"stop", 2, 0, {releaseForm, wrote(0, kCleared), wrote(0, kStop)},
         {"TQX5903_ReleaseDeviceAD|Stop AD failed...|1(Dec)"}},
    };
    FakeClock clock;
    for (const auto& c : cases) {
        core::clearLogForTesting();
        driver.clearRequests();
        driver.failNthRequest(c.failingRequest, kDriverError);
        EXPECT_EQ(TQX5903_ReleaseDeviceAD(h), c.result) << c.label;
        EXPECT_EQ(sent(), c.requests) << c.label;
        EXPECT_EQ(logged(), c.log) << c.label;
    }
}

// --- SetDeviceTrigLevel ----------------------------------------------------------

TEST_F(AcquisitionTest, TrigLevelSendsTheClampedTwelveBitCode) {
    const struct {
        std::int32_t millivolts;
        const char* packet;
    } cases[] = {
        {-10000, "01 00 00 00"}, {0, "01 00 00 08"},     {5000, "01 00 00 0C"},
        {10000, "01 00 FF 0F"},  {-1, "01 00 FF 07"},    {1, "01 00 00 08"},
        {-10001, "01 00 00 00"}, {-20000, "01 00 00 00"}, {200000, "01 00 FF 0F"},
        {INT32_MIN, "01 00 00 00"}, {INT32_MAX, "01 00 FF 0F"},
    };
    for (const auto& c : cases) {
        driver.clearRequests();
        EXPECT_EQ(TQX5903_SetDeviceTrigLevel(h, c.millivolts), 1) << c.millivolts;
        EXPECT_EQ(sent(), Strings{wrote(1, c.packet)}) << c.millivolts;
    }
    EXPECT_TRUE(logged().empty());

    driver.clearRequests();
    driver.failNthRequest(0, kDriverError);
    EXPECT_EQ(TQX5903_SetDeviceTrigLevel(h, 0), 0);
    EXPECT_EQ(sent(), Strings{wrote(1, "01 00 00 08")});
    EXPECT_EQ(logged(), Strings{"TQX5903_WriteDeviceDA|Device handle is invalid ...|1(Dec)"});
}

// --- Handles and pointers the functions refuse ----------------------------------

TEST_F(AcquisitionTest, InvalidHandlesSendNothingAndOnlyTheTrigLevelLogs) {
    void* released = open();
    ASSERT_EQ(TQX5903_ReleaseDevice(released), 1);
    const testing::BadHandles handles(released);

    const ADPara params = analog_in::toRecord(analog_in::kDefaultParams);
    std::uint16_t buffer[16];
    std::uint32_t count = 0xDEAD;
    const std::vector<HandleCall> calls = {
        {"InitDeviceAD", [&](void* x) { return TQX5903_InitDeviceAD(x, &params); }, false},
        {"ReadDeviceAD", [&](void* x) { return TQX5903_ReadDeviceAD(x, buffer, 16, &count); }, false},
        {"ReleaseDeviceAD", [&](void* x) { return TQX5903_ReleaseDeviceAD(x); }, false},
        {"SetDeviceTrigLevel", [&](void* x) { return TQX5903_SetDeviceTrigLevel(x, 0); }, true},
    };
    driver.clearRequests();
    expectEachRefused(calls, handles, "TQX5903_WriteDeviceDA|Device handle is invalid ...|1(Dec)");
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(count, 0u);
}

TEST_F(AcquisitionTest, NullRecordOrBufferIsRefusedSilently) {
    std::uint32_t count = 0xDEAD;
    platform::setLastError(42);
    EXPECT_EQ(TQX5903_InitDeviceAD(h, nullptr), 0);
    EXPECT_EQ(TQX5903_ReadDeviceAD(h, nullptr, 16, &count), 0);
    EXPECT_EQ(TQX5903_ReadDeviceAD(h, nullptr, 0, &count), 0);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(logged().empty());
    EXPECT_EQ(platform::lastError(), 42u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(record().adParams.load(), device::AdParams{});
}

// Word counts whose byte count does not fit the request's 32-bit length would
// wrap to a short read (or, taken at their word, run past the buffer): they
// are refused before any request, and the count says that nothing came.
TEST_F(AcquisitionTest, WordCountsBeyondTheRequestLengthAreRefusedBeforeAnyRequest) {
    std::uint16_t buffer[16];
    for (std::uint32_t nWords : {0x80000000u, 0x80000001u, 0x80000010u, 0xC0000000u, 0xFFFFFFFFu}) {
        driver.clearRequests();
        core::clearLogForTesting();
        std::uint32_t count = 0xDEAD;
        platform::setLastError(0);
        EXPECT_EQ(TQX5903_ReadDeviceAD(h, buffer, nWords, &count), 0) << nWords;
        EXPECT_EQ(platform::lastError(), platform::kErrorInvalidParameter) << nWords;
        EXPECT_EQ(count, 0u) << nWords;
        EXPECT_TRUE(sent().empty()) << nWords;
        EXPECT_TRUE(logged().empty()) << nWords;
        EXPECT_EQ(record().readInProgress.load(), 0) << nWords;
    }
}

}  // namespace
}  // namespace tqx::testing
