#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "TQX5903.h"
#include "platform/errors.h"
#include "platform/system.h"
#include "tests/host/host_fixture.h"

namespace tqx {
namespace {

using testing::eventually;

using namespace std::chrono_literals;

int fdOf(void* event) { return static_cast<int>(reinterpret_cast<std::intptr_t>(event)); }

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

class EventTest : public ::testing::Test {
protected:
    void SetUp() override {
        event = TQX5903_CreateSystemEvent();
        ASSERT_NE(event, nullptr);
    }
    void TearDown() override {
        if (event != nullptr) TQX5903_ReleaseSystemEvent(event);
    }
    void* event = nullptr;
};

TEST_F(EventTest, StartsUnsetAndResetsAfterLettingOneWaitThrough) {
    EXPECT_EQ(TQX5903_WaitSystemEvent(event, 0), 0);
    EXPECT_EQ(platform::lastError(), platform::kErrorTimeout);
    EXPECT_EQ(TQX5903_WaitSystemEvent(event, 20), 0);

    EXPECT_EQ(TQX5903_SetSystemEvent(event), 1);
    EXPECT_EQ(TQX5903_SetSystemEvent(event), 1) << "setting a set event leaves it set once";
    EXPECT_EQ(TQX5903_WaitSystemEvent(event, 0), 1);
    EXPECT_EQ(TQX5903_WaitSystemEvent(event, 0), 0);
}

TEST_F(EventTest, EachSettingLetsExactlyOneWaiterThrough) {
    constexpr int kWaiters = 3;
    std::atomic<int> passed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i)
        waiters.emplace_back([&] {
            if (TQX5903_WaitSystemEvent(event, -1) == 1) ++passed;
        });
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(passed.load(), 0) << "the waits block until the event is set";
    for (int round = 1; round <= kWaiters; ++round) {
        ASSERT_EQ(TQX5903_SetSystemEvent(event), 1);
        ASSERT_TRUE(eventually([&] { return passed.load() >= round; }));
        std::this_thread::sleep_for(30ms);  // room for a second waiter to slip through
        EXPECT_EQ(passed.load(), round);
        EXPECT_EQ(TQX5903_WaitSystemEvent(event, 0), 0) << "unset again after one waiter";
    }
    for (auto& t : waiters) t.join();
}

TEST_F(EventTest, IsAnEventfdForPollReadAndWrite) {
    const int fd = fdOf(event);
    ASSERT_GT(fd, 0);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    const std::uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    EXPECT_EQ(TQX5903_WaitSystemEvent(event, 0), 1);

    ASSERT_EQ(TQX5903_SetSystemEvent(event), 1);
    EXPECT_EQ(poll(&p, 1, 0), 1);
    std::uint64_t count = 0;
    EXPECT_EQ(read(fd, &count, sizeof count), static_cast<ssize_t>(sizeof count));
    EXPECT_EQ(TQX5903_WaitSystemEvent(event, 0), 0);
}

TEST_F(EventTest, ReleaseClosesOnlyLiveEventsOfTheLibrary) {
    const int fd = fdOf(event);
    ASSERT_EQ(TQX5903_ReleaseSystemEvent(event), 1);
    EXPECT_FALSE(isOpen(fd));
    EXPECT_EQ(TQX5903_ReleaseSystemEvent(event), 0) << "double release";
    EXPECT_EQ(platform::lastError(), platform::kErrorInvalidHandle);

    // The number goes to a pipe: the stale handle must not reach it.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const int reused = p[0] == fd ? p[0] : p[1] == fd ? p[1] : -1;
    EXPECT_EQ(TQX5903_ReleaseSystemEvent(event), 0);
    EXPECT_EQ(TQX5903_SetSystemEvent(event), 0);
    EXPECT_EQ(TQX5903_WaitSystemEvent(event, 0), 0);
    if (reused >= 0) {
        EXPECT_TRUE(isOpen(reused));
    }
    event = nullptr;

    // Descriptors the library never made.
    for (const int foreign : {p[0], p[1], 0, 1, 2}) {
        SCOPED_TRACE(foreign);
        void* h = reinterpret_cast<void*>(static_cast<std::intptr_t>(foreign));
        const bool wasOpen = isOpen(foreign);
        EXPECT_EQ(TQX5903_ReleaseSystemEvent(h), 0);
        EXPECT_EQ(TQX5903_SetSystemEvent(h), 0);
        EXPECT_EQ(isOpen(foreign), wasOpen);
    }
    EXPECT_EQ(TQX5903_ReleaseSystemEvent(TQX5903_INVALID_HANDLE), 0);
    pollfd empty{p[0], POLLIN, 0};
    EXPECT_EQ(poll(&empty, 1, 0), 0) << "nothing was written into the pipe";
    close(p[0]);
    close(p[1]);
}

TEST_F(EventTest, ANumberClosedBehindTheLibrarysBackIsNotTouched) {
    const int fd = fdOf(event);
    ASSERT_EQ(close(fd), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(p[0], fd) << "the lowest free number is reused";
    EXPECT_EQ(TQX5903_SetSystemEvent(event), 0);
    EXPECT_EQ(TQX5903_ReleaseSystemEvent(event), 0);
    EXPECT_TRUE(isOpen(p[0]));
    event = nullptr;
    close(p[0]);
    close(p[1]);
}

TEST(EventHandles, NeverZeroEvenWithStandardInputClosed) {
    const int savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    close(0);
    void* event = TQX5903_CreateSystemEvent();
    const bool zeroFree = !isOpen(0);
    dup2(savedStdin, 0);
    close(savedStdin);
    EXPECT_TRUE(zeroFree) << "descriptor 0 must not be taken by the event";
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(TQX5903_SetSystemEvent(event), 1);
    EXPECT_EQ(TQX5903_WaitSystemEvent(event, 0), 1);
    EXPECT_EQ(TQX5903_ReleaseSystemEvent(event), 1);
}

}  // namespace
}  // namespace tqx
