#include <sys/statvfs.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "host/host.h"
#include "platform/errors.h"
#include "platform/system.h"
#include "tests/host/host_fixture.h"

namespace tqx {
namespace {

using testing::FakeClock;
using testing::HostTest;

TEST_F(HostTest, DelayRefusesBadDeviceHandles) {
    int notADevice = 0;
    // A huge request shows the refusal comes before any waiting.
    for (void* h : {static_cast<void*>(nullptr), TQX5903_INVALID_HANDLE, static_cast<void*>(&notADevice)})
        EXPECT_EQ(TQX5903_DelayTimeUs(h, INT32_MAX), 0);
    EXPECT_TRUE(testing::logLines().empty());
}

TEST_F(HostTest, DelayLastsLongerThanAskedOnTheSameCounter) {
    const std::int64_t frequency = platform::counterFrequency();
    for (const std::int32_t us : {1000, 1, 0, -5}) {
        SCOPED_TRACE(us);
        const std::int64_t start = platform::counterValue();
        EXPECT_EQ(TQX5903_DelayTimeUs(device, us), 1);
        const double elapsed = static_cast<double>(platform::counterValue() - start) /
                               static_cast<double>(frequency) * 1000000.0;
        EXPECT_GT(elapsed, us);
    }
}

// A counter that moves one count per reading.
std::atomic<std::int64_t> gCount{0};
std::atomic<int> gReadings{0};
std::int64_t gFrequency = 0;
std::int64_t fakeFrequency() { return gFrequency; }
std::int64_t steppingCounter() {
    ++gReadings;
    return gCount++;
}

// The loop's ending rule: the first reading whose elapsed time is strictly
// greater than the request.
TEST(BusyWait, EndsAtTheFirstReadingPastTheRequest) {
    struct Case {
        std::int64_t frequency;
        double microseconds;
        int readings;  // the start reading included
    } const cases[] = {
        {1'000'000, 5, 7},    // one count is 1 us: ends at 6 us
        {1'000'000, 0, 2},    // a request of 0 ends once the counter has moved
        {1'000'000, -3, 2},   // a negative request ends after the first reading
        {500'000, 4, 4},      // one count is 2 us: 6 us > 4 at the third count
        {2'000'000, 1.5, 5},  // half-microsecond counts: 2 us > 1.5 at the fourth
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.microseconds);
        gFrequency = c.frequency;
        gReadings = 0;
        host::busyWaitUs(c.microseconds, {fakeFrequency, steppingCounter});
        EXPECT_EQ(gReadings.load(), c.readings);
    }
}

TEST(BusyWait, WithoutACounterFrequencyItWaitsOnTheTickCount) {
    FakeClock clock;
    FakeClock::autoAdvance = 1;  // each reading of the tick count moves 1 ms
    gFrequency = 0;
    gReadings = 0;
    const std::uint32_t start = FakeClock::now;
    host::busyWaitUs(3000, {fakeFrequency, steppingCounter});
    EXPECT_GE(FakeClock::now - start, 4u) << "more than 3 ms passed";
    EXPECT_EQ(gReadings.load(), 0);

    host::busyWaitUs(-1, {fakeFrequency, steppingCounter});  // still ends
}

TEST(DiskFreeBytes, RealAndMissingPaths) {
    testing::ScratchDir dir;
    struct statvfs vfs {};
    ASSERT_EQ(statvfs(dir.root().c_str(), &vfs), 0);
    const auto expected = static_cast<std::int64_t>(vfs.f_bfree) * static_cast<std::int64_t>(vfs.f_frsize);
    const std::int64_t got = TQX5903_GetDiskFreeBytes(dir.root().c_str());
    EXPECT_GT(got, 0);
    // Other programs may write meanwhile; the figure is the total free space
    // (the superuser's reserve included), never the volume's size.
    EXPECT_LT(std::llabs(got - expected), std::int64_t{256} << 20);
    EXPECT_LE(got, static_cast<std::int64_t>(vfs.f_blocks) * static_cast<std::int64_t>(vfs.f_frsize));

    EXPECT_EQ(TQX5903_GetDiskFreeBytes(dir.path("missing/dir").c_str()), -1);
    EXPECT_EQ(platform::lastError(), platform::kErrorFileNotFound);
    EXPECT_EQ(TQX5903_GetDiskFreeBytes(nullptr), -1);
    EXPECT_EQ(platform::lastError(), platform::kErrorInvalidParameter);
}

}  // namespace
}  // namespace tqx
