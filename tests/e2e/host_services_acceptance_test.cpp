// Threads, events, console keys, microsecond waits and free disk space
// through the real library.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "tests/e2e/host_acceptance.h"

namespace {

using namespace tqx::test::host;
using tqx::test::isHandle;


// The tests without a card still run in a directory of their own, where the
// library writes its log as the process ends.
class HostServices : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tqx-host-e2e-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "HOME"})
            setenv(name, (root_ / name).string().c_str(), 1);
        ASSERT_EQ(chdir(root_.string().c_str()), 0);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fs::path root_;
};

std::atomic<int> gRuns{0};
std::atomic<TQX5903_HANDLE> gEvent{nullptr};

std::uint32_t TQX5903_CALL countOnce(void* argument) {
    if (argument != nullptr) return 1;
    gRuns.fetch_add(1);
    return 7;
}
// Busy in its own code until ended from outside; it touches no shared data
// while it spins, so that an end can come at any instruction.
std::uint32_t TQX5903_CALL spin(void*) {
    gRuns.fetch_add(1);
    volatile std::uint32_t n = 0;
    for (;;) {
        const std::uint32_t next = n + 1;
        n = next;
    }
}
std::uint32_t TQX5903_CALL waitForEvent(void*) {
    gRuns.fetch_add(1);
    TQX5903_WaitSystemEvent(gEvent.load(), -1);
    gRuns.fetch_add(100);
    return 0;
}

template <class Predicate>
bool within(std::chrono::milliseconds limit, Predicate done) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(HostServices, ThreadsRunOnlyOnceResumedAndEndFromOutside) {
    gRuns = 0;
    TQX5903_HANDLE h = nullptr;
    ASSERT_EQ(TQX5903_CreateVBThread(&h, countOnce), 1);
    ASSERT_NE(h, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(gRuns.load(), 0) << "held until resumed";
    ASSERT_EQ(TQX5903_ResumeVBThread(h), 1);
    EXPECT_TRUE(within(std::chrono::seconds(5), [] { return gRuns.load() == 1; }));
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return TQX5903_TerminateVBThread(h) == 1; }));
    EXPECT_EQ(TQX5903_ReleaseVBThread(h), 1);
    EXPECT_EQ(TQX5903_ReleaseVBThread(h), 0);

    // Busy in its own code, and blocked in the library's event wait.
    gRuns = 0;
    gEvent = TQX5903_CreateSystemEvent();
    ASSERT_NE(gEvent.load(), nullptr);
    TQX5903_HANDLE busy = nullptr, blocked = nullptr;
    ASSERT_EQ(TQX5903_CreateVBThread(&busy, spin), 1);
    ASSERT_EQ(TQX5903_CreateVBThread(&blocked, waitForEvent), 1);
    ASSERT_EQ(TQX5903_ResumeVBThread(busy), 1);
    ASSERT_EQ(TQX5903_ResumeVBThread(blocked), 1);
    ASSERT_TRUE(within(std::chrono::seconds(5), [] { return gRuns.load() == 2; }));
    const auto start = Clock::now();
    EXPECT_EQ(TQX5903_TerminateVBThread(busy), 1);
    EXPECT_EQ(TQX5903_TerminateVBThread(blocked), 1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(gRuns.load(), 2) << "the blocked routine did not go on";
    EXPECT_EQ(TQX5903_ReleaseVBThread(busy), 1);
    EXPECT_EQ(TQX5903_ReleaseVBThread(blocked), 1);

    // Handles that are not threads.
    EXPECT_EQ(TQX5903_TerminateVBThread(gEvent.load()), 0);
    EXPECT_EQ(TQX5903_TerminateVBThread(nullptr), 0);
    EXPECT_EQ(TQX5903_TerminateVBThread(h), 0) << "released";
    EXPECT_EQ(TQX5903_ReleaseSystemEvent(gEvent.load()), 1);
}

std::atomic<TQX5903_HANDLE> gCard{nullptr};
std::uint32_t TQX5903_CALL readForLong(void*) {
    gRuns.fetch_add(1);
    static std::uint16_t words[20000];  // 2 s at 10 kHz, 0.13 s at the release clock
    std::uint32_t got = 0;
    TQX5903_ReadDeviceAD(gCard.load(), words, 20000, &got);
    gRuns.fetch_add(100);
    return 0;
}

// A thread waiting for samples in the driver ends as its read returns, here
// when another thread stops the acquisition; its routine goes no further.
TEST_F(HostTest, AThreadEndedWhileReadingEndsAsTheReadReturns) {
    serve({"--card", "1"});
    TQX5903_HANDLE card = open(0);
    ASSERT_TRUE(isHandle(card));
    ADPara p = defaults();
    p.FirstChannel = p.LastChannel = 8;
    p.Frequency = 10000;
    ASSERT_EQ(TQX5903_InitDeviceAD(card, &p), 1);
    gCard = card;
    gRuns = 0;
    TQX5903_HANDLE reader = nullptr;
    ASSERT_EQ(TQX5903_CreateVBThread(&reader, readForLong), 1);
    ASSERT_EQ(TQX5903_ResumeVBThread(reader), 1);
    ASSERT_TRUE(within(std::chrono::seconds(5), [] { return gRuns.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    auto stopper = std::async(std::launch::async, [card] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return TQX5903_ReleaseDeviceAD(card);
    });
    const auto start = Clock::now();
    EXPECT_EQ(TQX5903_TerminateVBThread(reader), 1);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(stopper.get(), 1);
    EXPECT_EQ(gRuns.load(), 1) << "the routine did not go on after the read";
    EXPECT_EQ(TQX5903_ReleaseVBThread(reader), 1);

    // The card's handle still works after all that.
    std::uint8_t in[16];
    EXPECT_EQ(TQX5903_GetDeviceDI(card, in), 1);
}

TEST_F(HostServices, AnEventLetsOneWaiterThroughPerSetting) {
    TQX5903_HANDLE e = TQX5903_CreateSystemEvent();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(TQX5903_WaitSystemEvent(e, 0), 0) << "starts unset";
    std::atomic<int> passed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] { passed += TQX5903_WaitSystemEvent(e, 3000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(passed.load(), 0);
    ASSERT_EQ(TQX5903_SetSystemEvent(e), 1);
    EXPECT_TRUE(within(std::chrono::seconds(2), [&] { return passed.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(passed.load(), 1) << "exactly one waiter per setting";
    // A setting that finds the event still set counts once, so the next one
    // waits until the event has been taken.
    ASSERT_EQ(TQX5903_SetSystemEvent(e), 1);
    EXPECT_TRUE(within(std::chrono::seconds(2), [&] { return passed.load() == 2; }));
    ASSERT_EQ(TQX5903_SetSystemEvent(e), 1);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(passed.load(), 3);
    EXPECT_EQ(TQX5903_WaitSystemEvent(e, 0), 0) << "reset itself";

    EXPECT_EQ(TQX5903_ReleaseSystemEvent(e), 1);
    EXPECT_EQ(TQX5903_ReleaseSystemEvent(e), 0);
    const ForeignHandle other;
    ASSERT_TRUE(other.made());
    EXPECT_EQ(TQX5903_ReleaseSystemEvent(other.handle()), 0);
    EXPECT_TRUE(other.untouched()) << "a handle not ours stays open";
}

// A release while waits run ends them at once with 0, and they never act on
// what the system hands the event's number to next.
TEST_F(HostServices, AReleaseEndsTheWaitsOnTheEvent) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        TQX5903_HANDLE e = TQX5903_CreateSystemEvent();
        ASSERT_NE(e, nullptr);
        std::atomic<int> result{-1};
        std::thread waiter([&] { result = TQX5903_WaitSystemEvent(e, 1000); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it reach the wait
        const auto start = Clock::now();
        ASSERT_EQ(TQX5903_ReleaseSystemEvent(e), 1);
        const ProgramEvent next(true);  // likely the released number
        ASSERT_TRUE(next.made());
        waiter.join();
        EXPECT_EQ(result.load(), 0);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(700)) << "the wait went on after the release";
        EXPECT_TRUE(next.take()) << "the wait took the setting of the program's own event";
        EXPECT_EQ(TQX5903_ReleaseSystemEvent(e), 0);
    }
}

// Sets and waits that run while their event is released: the program's next
// event of its own (which may get the released number) is neither set by
// them nor loses its setting to them.
TEST_F(HostServices, CallsRacingAReleaseNeverTouchTheNextObject) {
    constexpr int kThreads = 32;  // more than processors, so that callers are preempted mid-call
    std::atomic<TQX5903_HANDLE> current{nullptr};
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> calls[kThreads] = {};
    std::vector<std::thread> callers;
    for (int i = 0; i < kThreads; ++i)
        callers.emplace_back([&, i] {
            while (!stop.load()) {
                if (TQX5903_HANDLE h = current.load()) {
                    if (i % 2 == 0)
                        TQX5903_SetSystemEvent(h);
                    else
                        TQX5903_WaitSystemEvent(h, 0);
                }
                calls[i].fetch_add(1);
            }
        });
    int touched = 0;
    for (int round = 0; round < 400; ++round) {
        TQX5903_HANDLE e = TQX5903_CreateSystemEvent();
        ASSERT_NE(e, nullptr);
        current = e;
        // Until the callers have made a few calls on it.
        const auto total = [&] {
            std::uint64_t sum = 0;
            for (const auto& c : calls) sum += c.load();
            return sum;
        };
        const std::uint64_t before = total();
        while (total() < before + 2 * kThreads) std::this_thread::yield();
        ASSERT_EQ(TQX5903_ReleaseSystemEvent(e), 1);
        const bool set = round % 2 == 1;
        const ProgramEvent next(set);
        ASSERT_TRUE(next.made());
        current = nullptr;
        // Every call that may have seen the handle has returned.
        std::uint64_t seen[kThreads];
        for (int i = 0; i < kThreads; ++i) seen[i] = calls[i].load();
        for (int i = 0; i < kThreads; ++i)
            while (calls[i].load() < seen[i] + 2) std::this_thread::yield();
        if (next.take() != set) ++touched;
    }
    stop = true;
    for (auto& t : callers) t.join();
    EXPECT_EQ(touched, 0) << "rounds in which the program's own event was set or taken by the library";
}

// Keys of a program whose standard input is a pipe (kKeysOfPipedInput).
TEST_F(HostTest, ConsoleKeysComeFromStandardInput) {
    serve({"--card", "1"});
    Child child({"kbhit", "waitinput", "kbhit", "getch", "getch", "kbhit", "getch"}, sim_->root());
    EXPECT_EQ(child.line(), "kbhit 0") << "nothing typed yet, and no wait";
    child.write("ab");
    child.closeInput();
    std::string out;
    EXPECT_EQ(child.finish(&out), 0);
    EXPECT_EQ(out, kKeysOfPipedInput);
}

TEST_F(HostTest, MicrosecondWaitsNeedALiveCardAndLastAtLeastTheTimeAsked) {
    serve({"--card", "1"});
    TQX5903_HANDLE card = open(0);
    ASSERT_TRUE(isHandle(card));
    TQX5903_HANDLE released = TQX5903_CreateDevice(0);
    ASSERT_TRUE(isHandle(released));
    ASSERT_EQ(TQX5903_ReleaseDevice(released), 1);
    for (TQX5903_HANDLE h : {TQX5903_HANDLE{nullptr}, TQX5903_INVALID_HANDLE, handleFrom(0x1234), released}) {
        const auto start = Clock::now();
        EXPECT_EQ(TQX5903_DelayTimeUs(h, 2'000'000), 0);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(200)) << "no wait";
    }
    // A card that has gone still has a valid handle.
    sim_->kill();
    TQX5903_HANDLE f = TQX5903_CreateFileObject(card, path("after-unplug").string().c_str(), 0x1001);
    EXPECT_TRUE(isHandle(f));
    EXPECT_EQ(TQX5903_ReleaseFile(f), 1);
    for (std::int32_t us : {-5, 0, 1, 1000, 20000}) {
        SCOPED_TRACE(us);
        const auto start = Clock::now();
        EXPECT_EQ(TQX5903_DelayTimeUs(card, us), 1);
        const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        EXPECT_GT(took, static_cast<long long>(us) * 1000);
    }
}

// A program may unload the library while a thread that the library made
// for it still runs its routine: the thread finishes safely and the library
// goes when the process ends. Once the thread has ended, or while it is only
// held (never resumed, not released; the unload ends it), the unload is an
// ordinary one: the log is written and a new load starts afresh.
TEST_F(HostServices, UnloadingTheLibraryWhileItsThreadRunsIsSafe) {
    struct Case {
        const char* when;
        const char* output;
        int linesAtExit;
    };
    const Case cases[] = {
        {"running", "log after unload: -1 lines\nsurvived\n", 1},
        {"ended", "log after unload: 1 lines\nreloaded: No error message[TQX5903_WriteFile]\nsurvived\n", 0},
        {"held", "log after unload: 1 lines\nreloaded: No error message[TQX5903_WriteFile]\nsurvived\n", 0},
        {"held-at-once", "log after unload: 1 lines\nreloaded: No error message[TQX5903_WriteFile]\nsurvived\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        const fs::path dir = root_ / c.when;
        fs::create_directories(dir);
        Child child({TQX_LIBRARY_PATH, c.when}, dir.string(), TQX_HOST_UNLOAD_PATH);
        std::string out;
        EXPECT_EQ(child.finish(&out), 0);
        EXPECT_EQ(out, c.output);
        const std::string log = contentsOf(dir / "TQX5903Err.log");
        EXPECT_EQ(static_cast<int>(std::count(log.begin(), log.end(), '\n')), c.linesAtExit) << log;
    }
}

TEST_F(HostServices, FreeDiskSpaceOfTheVolume) {
    const fs::path dir = fs::temp_directory_path();
    const std::int64_t expected = totalFreeBytes(dir);
    ASSERT_GE(expected, 0);
    const std::int64_t free = TQX5903_GetDiskFreeBytes(dir.string().c_str());
    EXPECT_GT(free, 0);
    EXPECT_LT(std::llabs(free - expected), std::int64_t{256} << 20) << "total free bytes, not the user's share";
    EXPECT_EQ(TQX5903_GetDiskFreeBytes("/no/such/directory/here"), -1);
    EXPECT_EQ(TQX5903_GetDiskFreeBytes(nullptr), -1);
}

}  // namespace
