#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "TQX5903.h"
#include "platform/errors.h"
#include "platform/system.h"
#include "platform/threads.h"
#include "tests/fakes/bad_handles.h"
#include "tests/host/host_fixture.h"

namespace tqx {
namespace {

using testing::eventually;

using namespace std::chrono_literals;

// What the routines below report. One test at a time uses them.
std::atomic<int> gRuns{0};
std::atomic<bool> gArgumentWasNull{false};
std::atomic<std::uint64_t> gSpins{0};
std::atomic<bool> gPastTheBlock{false};
std::atomic<void*> gOwnHandle{nullptr};
std::atomic<std::int32_t> gSelfTerminateResult{-1};
int gBlockingPipe[2] = {-1, -1};

std::uint32_t countRun(void* argument) {
    gArgumentWasNull = argument == nullptr;
    ++gRuns;
    return 7;
}

std::uint32_t spinForEver(void*) {
    ++gRuns;
    for (;;) gSpins.fetch_add(1, std::memory_order_relaxed);
}

std::uint32_t blockOnPipe(void*) {
    ++gRuns;
    char byte;
    while (read(gBlockingPipe[0], &byte, 1) < 0) {
    }
    gPastTheBlock = true;
    return 0;
}

std::uint32_t terminateSelf(void*) {
    while (gOwnHandle.load() == nullptr) std::this_thread::yield();
    gSelfTerminateResult = TQX5903_TerminateVBThread(gOwnHandle.load());
    return 3;
}

class ThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        gRuns = 0;
        gSpins = 0;
        gPastTheBlock = false;
        gOwnHandle = nullptr;
        gSelfTerminateResult = -1;
        ASSERT_EQ(pipe(gBlockingPipe), 0);
    }
    void TearDown() override {
        close(gBlockingPipe[0]);
        close(gBlockingPipe[1]);
    }
};

TEST_F(ThreadTest, RoutineRunsOnlyAfterResume) {
    void* h = reinterpret_cast<void*>(0x1);
    ASSERT_EQ(TQX5903_CreateVBThread(&h, countRun), 1);
    ASSERT_NE(h, nullptr);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(gRuns.load(), 0);
    EXPECT_EQ(TQX5903_ResumeVBThread(h), 1);
    ASSERT_TRUE(eventually([] { return gRuns.load() == 1; }));
    EXPECT_TRUE(gArgumentWasNull.load());
    // It has ended by itself: terminating it only confirms that.
    EXPECT_TRUE(eventually([&] { return TQX5903_TerminateVBThread(h) == 1; }));
    EXPECT_EQ(TQX5903_ResumeVBThread(h), 0);
    EXPECT_EQ(TQX5903_ReleaseVBThread(h), 1);
    EXPECT_EQ(gRuns.load(), 1);
}

TEST_F(ThreadTest, TerminateEndsABusyThread) {
    void* h = nullptr;
    ASSERT_EQ(TQX5903_CreateVBThread(&h, spinForEver), 1);
    ASSERT_EQ(TQX5903_ResumeVBThread(h), 1);
    ASSERT_TRUE(eventually([] { return gSpins.load() > 1000; }));
    EXPECT_EQ(TQX5903_TerminateVBThread(h), 1);
    const std::uint64_t after = gSpins.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(gSpins.load(), after) << "the thread still runs";
    EXPECT_EQ(TQX5903_TerminateVBThread(h), 1) << "ending an ended thread succeeds";
    EXPECT_EQ(TQX5903_ReleaseVBThread(h), 1);
}

TEST_F(ThreadTest, TerminateEndsABlockedThread) {
    void* h = nullptr;
    ASSERT_EQ(TQX5903_CreateVBThread(&h, blockOnPipe), 1);
    ASSERT_EQ(TQX5903_ResumeVBThread(h), 1);
    ASSERT_TRUE(eventually([] { return gRuns.load() == 1; }));
    std::this_thread::sleep_for(10ms);  // let it reach the read
    EXPECT_EQ(TQX5903_TerminateVBThread(h), 1);
    ASSERT_EQ(write(gBlockingPipe[1], "x", 1), 1);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(gPastTheBlock.load());
    EXPECT_EQ(TQX5903_ReleaseVBThread(h), 1);
}

// Routines that spend their time inside calls of the library.
TQX5903_HANDLE gEvent = nullptr;
std::atomic<bool> gLeaveTheLibrary{false};

std::uint32_t waitInsideTheLibrary(void*) {
    ++gRuns;
    TQX5903_WaitSystemEvent(gEvent, -1);
    gPastTheBlock = true;
    return 0;
}

std::uint32_t callTheLibraryForEver(void*) {
    ++gRuns;
    for (;;) {
        TQX5903_WaitSystemEvent(gEvent, 1);
        gSpins.fetch_add(1, std::memory_order_relaxed);
    }
}

// Stands for a library call busy on something that it cannot give up.
std::uint32_t stayInsideTheLibrary(void*) {
    const int state = platform::holdThreadEnd();
    ++gRuns;
    while (!gLeaveTheLibrary.load()) std::this_thread::yield();
    platform::allowThreadEnd(state);
    gPastTheBlock = true;
    return 0;
}

// An end from outside never cuts into the library's own code (that would
// leave its locks held, and unwinding its frames aborts the process): the
// library's waits give up, and the thread ends as the call returns to the
// routine.
TEST_F(ThreadTest, AThreadInsideALibraryCallEndsAsTheCallReturns) {
    gEvent = TQX5903_CreateSystemEvent();
    ASSERT_NE(gEvent, nullptr);

    void* busy = nullptr;
    ASSERT_EQ(TQX5903_CreateVBThread(&busy, callTheLibraryForEver), 1);
    ASSERT_EQ(TQX5903_ResumeVBThread(busy), 1);
    ASSERT_TRUE(eventually([] { return gSpins.load() > 3; }));
    EXPECT_EQ(TQX5903_TerminateVBThread(busy), 1);
    const std::uint64_t after = gSpins.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(gSpins.load(), after) << "the thread still runs";
    EXPECT_EQ(TQX5903_ReleaseVBThread(busy), 1);

    gRuns = 0;
    void* waiting = nullptr;
    ASSERT_EQ(TQX5903_CreateVBThread(&waiting, waitInsideTheLibrary), 1);
    ASSERT_EQ(TQX5903_ResumeVBThread(waiting), 1);
    ASSERT_TRUE(eventually([] { return gRuns.load() == 1; }));
    std::this_thread::sleep_for(10ms);  // let it reach the wait
    EXPECT_EQ(TQX5903_TerminateVBThread(waiting), 1);
    EXPECT_EQ(TQX5903_SetSystemEvent(gEvent), 1);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(gPastTheBlock.load());
    EXPECT_EQ(TQX5903_WaitSystemEvent(gEvent, 0), 1) << "the ended wait took nothing";
    EXPECT_EQ(TQX5903_ReleaseVBThread(waiting), 1);
    EXPECT_EQ(TQX5903_ReleaseSystemEvent(gEvent), 1);

    gRuns = 0;
    gLeaveTheLibrary = false;
    platform::Thread* inside = platform::createHeldThread(stayInsideTheLibrary, nullptr);
    ASSERT_NE(inside, nullptr);
    ASSERT_TRUE(platform::resumeThread(inside));
    ASSERT_TRUE(eventually([] { return gRuns.load() == 1; }));
    EXPECT_FALSE(platform::terminateThread(inside, 50)) << "still inside";
    EXPECT_EQ(platform::lastError(), platform::kErrorTimeout);
    EXPECT_FALSE(platform::threadHasEnded(inside));
    gLeaveTheLibrary = true;
    EXPECT_TRUE(eventually([&] { return platform::threadHasEnded(inside); }));
    EXPECT_FALSE(gPastTheBlock.load()) << "ended on leaving, before the routine went on";
    EXPECT_EQ(platform::threadExitCode(inside), platform::kErrorStillActive);
    platform::releaseThread(inside);
}

// Threads that spend nearly all their time inside the library, in a busy
// wait, a failure that logs and a lookup of the log, ended from outside at
// random moments. An end must never cut into the library's own frames
// (unwinding them would end the whole process), nor leave the log's lock
// held (the calls after the ends would hang).
TQX5903_HANDLE gDevice = nullptr;
std::atomic<int> gStarted{0};

// Built without sanitizer instrumentation, like a user's plain routine: an
// instrumented frame cannot be unwound from the middle of its checks.
TQX_THREAD_END_FRAME std::uint32_t callTheLibraryBusily(void*) {
    gStarted.fetch_add(1, std::memory_order_relaxed);
    char message[128];
    for (;;) {
        TQX5903_DelayTimeUs(gDevice, 10);
        TQX5903_DelayTimeUs(nullptr, 10);
        TQX5903_CreateFileObject(gDevice, nullptr, 0);  // logs a missing name
        TQX5903_GetLastErrorEx("TQX5903_CreateFileObject", message);
        TQX5903_GetLastErrorEx("TQX5903_ReadDeviceAD", message);
    }
}

class ThreadEndUnderLoadTest : public testing::DeviceTest {};

TEST_F(ThreadEndUnderLoadTest, EndsLandOutsideTheLibrary) {
    driver.addCard(0);
    gDevice = open();
    ASSERT_NE(gDevice, nullptr);
    ASSERT_NE(gDevice, TQX5903_INVALID_HANDLE);
    constexpr int kRounds = 300;
    constexpr int kThreads = 8;
    std::uint32_t seed = 12345;
    for (int round = 0; round < kRounds; ++round) {
        gStarted = 0;
        TQX5903_HANDLE threads[kThreads] = {};
        for (auto& h : threads) {
            ASSERT_EQ(TQX5903_CreateVBThread(&h, callTheLibraryBusily), 1);
            ASSERT_EQ(TQX5903_ResumeVBThread(h), 1);
        }
        ASSERT_TRUE(eventually([] { return gStarted.load() == kThreads; }));
        seed = seed * 1103515245u + 12345u;
        std::this_thread::sleep_for(std::chrono::microseconds(seed % 300));
        for (auto& h : threads) {
            ASSERT_EQ(TQX5903_TerminateVBThread(h), 1) << "round " << round;
            ASSERT_EQ(TQX5903_ReleaseVBThread(h), 1);
        }
    }
    // Nothing of the library was left held by the ends.
    char message[128];
    TQX5903_GetLastErrorEx("TQX5903_CreateFileObject", message);
    EXPECT_STREQ(message, "File name can't be empty...[TQX5903_CreateFileObject]");
    EXPECT_EQ(TQX5903_DelayTimeUs(gDevice, 10), 1);
    EXPECT_EQ(TQX5903_ReleaseDevice(gDevice), 1);
}

TEST_F(ThreadTest, AHeldThreadEndsWithoutRunning) {
    void* terminated = nullptr;
    ASSERT_EQ(TQX5903_CreateVBThread(&terminated, countRun), 1);
    EXPECT_EQ(TQX5903_TerminateVBThread(terminated), 1);
    EXPECT_EQ(TQX5903_ResumeVBThread(terminated), 0) << "an ended thread cannot be let go";
    EXPECT_EQ(TQX5903_ReleaseVBThread(terminated), 1);

    void* released = nullptr;
    ASSERT_EQ(TQX5903_CreateVBThread(&released, countRun), 1);
    EXPECT_EQ(TQX5903_ReleaseVBThread(released), 1);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(gRuns.load(), 0);
}

TEST_F(ThreadTest, AThreadCannotTerminateItself) {
    void* h = nullptr;
    ASSERT_EQ(TQX5903_CreateVBThread(&h, terminateSelf), 1);
    gOwnHandle = h;
    ASSERT_EQ(TQX5903_ResumeVBThread(h), 1);
    ASSERT_TRUE(eventually([] { return gSelfTerminateResult.load() != -1; }));
    EXPECT_EQ(gSelfTerminateResult.load(), 0);
    EXPECT_EQ(TQX5903_ReleaseVBThread(h), 1);
}

TEST_F(ThreadTest, ExitCodes) {
    platform::Thread* returned = platform::createHeldThread(countRun, nullptr);
    ASSERT_NE(returned, nullptr);
    EXPECT_EQ(platform::threadExitCode(returned), platform::kErrorStillActive);
    ASSERT_TRUE(platform::resumeThread(returned));
    ASSERT_TRUE(eventually([&] { return platform::threadHasEnded(returned); }));
    EXPECT_EQ(platform::threadExitCode(returned), 7u);
    EXPECT_TRUE(platform::terminateThread(returned, 1000));
    EXPECT_EQ(platform::threadExitCode(returned), 7u) << "ending an ended thread keeps its code";
    platform::releaseThread(returned);

    platform::Thread* ended = platform::createHeldThread(spinForEver, nullptr);
    ASSERT_NE(ended, nullptr);
    ASSERT_TRUE(platform::resumeThread(ended));
    ASSERT_TRUE(eventually([] { return gRuns.load() == 2; }));
    EXPECT_TRUE(platform::terminateThread(ended, 10000));
    EXPECT_TRUE(platform::threadHasEnded(ended));
    EXPECT_EQ(platform::threadExitCode(ended), platform::kErrorStillActive);
    platform::releaseThread(ended);
}

TEST_F(ThreadTest, BadHandlesAreRefused) {
    void* released = nullptr;
    ASSERT_EQ(TQX5903_CreateVBThread(&released, countRun), 1);
    ASSERT_EQ(TQX5903_ReleaseVBThread(released), 1);
    for (const auto& [what, h] : testing::BadHandles(released)) {
        SCOPED_TRACE(what);
        EXPECT_EQ(TQX5903_ResumeVBThread(h), 0);
        EXPECT_EQ(TQX5903_TerminateVBThread(h), 0);
        EXPECT_EQ(TQX5903_ReleaseVBThread(h), 0);
        EXPECT_EQ(platform::lastError(), platform::kErrorInvalidHandle);
    }
    EXPECT_EQ(TQX5903_CreateVBThread(nullptr, countRun), 0);
    void* h = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(TQX5903_CreateVBThread(&h, nullptr), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(gRuns.load(), 0);
}

}  // namespace
}  // namespace tqx
