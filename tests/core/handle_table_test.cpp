// The handle table: what a handle value looks like, how long a released
// handle stays refused, and the release of an object that another thread is
// still using.
#include "core/handle_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace tqx::core {
namespace {

constexpr HandleValue kAllOnes = ~HandleValue{0};

// An object that counts how many of its kind live, and that a use after its
// destruction would notice (and AddressSanitizer too).
struct Probe {
    static inline std::atomic<int> alive{0};
    explicit Probe(int v = 0) : value(v) { alive.fetch_add(1); }
    ~Probe() {
        value = -1;
        alive.fetch_sub(1);
    }
    std::atomic<int> uses{0};
    int value;
};

using Table = HandleTable<Probe, HandleKind::FileObject>;

// Lets a fixed number of threads start each round together. It spins rather
// than blocks: std::barrier's waits never return in the Windows build of
// these tests (MinGW's libstdc++ under Wine).
class StartLine {
public:
    explicit StartLine(int threads) : threads_(threads) {}
    void arriveAndWait() {
        const int round = round_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == threads_) {
            arrived_.store(0, std::memory_order_relaxed);
            round_.fetch_add(1, std::memory_order_release);
            return;
        }
        while (round_.load(std::memory_order_acquire) == round) std::this_thread::yield();
    }

private:
    const int threads_;
    std::atomic<int> arrived_{0};
    std::atomic<int> round_{0};
};

// Generations of four values: a slot serves four handles, then retires.
struct NarrowLayout {
    static constexpr unsigned kKindBits = 2;
    static constexpr unsigned kGenerationBits = 2;
};
using NarrowTable = HandleTable<Probe, HandleKind::Thread, NarrowLayout>;

template <class T>
HandleValue issueProbe(T& table, int value = 0) {
    return table.issue(std::make_unique<Probe>(value));
}

template <class T>
bool release(T& table, HandleValue h) {
    auto ref = table.find(h);
    return ref && table.retire(ref);
}

TEST(HandleTable, ValuesAreNeverZeroOrAllOnesAndBelongToOneKind) {
    Table files;
    HandleTable<Probe, HandleKind::Device> devices;
    std::vector<HandleValue> handles;
    for (int i = 0; i < 300; ++i) handles.push_back(issueProbe(files, i));
    for (HandleValue h : handles) {
        EXPECT_NE(h, 0u);
        EXPECT_NE(h, kAllOnes);
        EXPECT_FALSE(devices.find(h)) << "a handle of another kind";
    }
    // Never of the form of a system handle (a multiple of 4), so that an
    // event or thread handle of the system never names a device.
    HandleTable<Probe, HandleKind::Thread> threads;
    for (int i = 0; i < 300; ++i) {
        EXPECT_NE(issueProbe(devices, i) % 4, 0u);
        EXPECT_NE(issueProbe(threads, i) % 4, 0u);
        EXPECT_NE(handles[static_cast<std::size_t>(i)] % 4, 0u);
    }
    for (std::size_t i = 0; i < handles.size(); ++i) {
        auto ref = files.find(handles[i]);
        ASSERT_TRUE(ref);
        EXPECT_EQ(ref->value, static_cast<int>(i));
    }
    EXPECT_FALSE(files.issue(nullptr));
}

TEST(HandleTable, GarbageIsRefusedWithoutBeingRead) {
    Table table;
    const HandleValue live = issueProbe(table, 7);
    std::mt19937_64 random(12);
    int accepted = 0;
    for (int i = 0; i < 200000; ++i) {
        const HandleValue garbage = static_cast<HandleValue>(random());
        if (garbage != live && table.find(garbage)) ++accepted;
    }
    EXPECT_EQ(accepted, 0);
    for (HandleValue h : {HandleValue{0}, kAllOnes, live + 4, live ^ (HandleValue{1} << (sizeof(HandleValue) * 8 - 1)),
                          reinterpret_cast<HandleValue>(&table), HandleValue{1}, HandleValue{2}})
        EXPECT_FALSE(table.find(h)) << h;
    EXPECT_TRUE(table.find(live));
}

TEST(HandleTable, AReleasedHandleStaysRefusedWhileItsSlotIsReused) {
    Table table;
    const HandleValue first = issueProbe(table);
    ASSERT_TRUE(release(table, first));
    EXPECT_FALSE(table.find(first));
    EXPECT_FALSE(release(table, first)) << "released twice";

    // One slot again and again: every handle differs from every earlier one.
    constexpr int kCycles = 1'000'000;
    std::vector<HandleValue> seen;
    seen.reserve(kCycles + 1);
    seen.push_back(first);
    for (int i = 0; i < kCycles; ++i) {
        const HandleValue h = issueProbe(table);
        ASSERT_NE(h, 0u);
        seen.push_back(h);
        ASSERT_TRUE(release(table, h));
    }
    EXPECT_FALSE(table.find(first));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a handle value came back";
    EXPECT_EQ(Probe::alive.load(), 0);
}

TEST(HandleTable, GenerationsWrapThroughZeroAndASlotRetiresBeforeRepeatingOne) {
    // Full-width generations starting just below their top: the wrap to 0
    // keeps handles valid and distinct.
    Table wide(~HandleValue{0} - 2);
    std::vector<HandleValue> wideSeen;
    for (int i = 0; i < 8; ++i) {
        const HandleValue h = issueProbe(wide);
        ASSERT_TRUE(wide.find(h));
        wideSeen.push_back(h);
        ASSERT_TRUE(release(wide, h));
    }
    std::sort(wideSeen.begin(), wideSeen.end());
    EXPECT_EQ(std::adjacent_find(wideSeen.begin(), wideSeen.end()), wideSeen.end());

    // Four generations a slot: once all four are used, the slot is never
    // issued again, so no value repeats however long the program runs.
    NarrowTable narrow(3);
    std::vector<HandleValue> seen;
    for (int i = 0; i < 5000; ++i) {
        const HandleValue h = issueProbe(narrow);
        ASSERT_NE(h, 0u);
        ASSERT_NE(h, kAllOnes);
        seen.push_back(h);
        ASSERT_TRUE(release(narrow, h));
    }
    for (HandleValue h : seen) EXPECT_FALSE(narrow.find(h));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

TEST(HandleTable, HoldsAHundredThousandLiveObjects) {
    Table table;
    std::vector<HandleValue> handles;
    for (int i = 0; i < 100'000; ++i) {
        handles.push_back(issueProbe(table, i));
        ASSERT_NE(handles.back(), 0u) << i;
    }
    EXPECT_EQ(Probe::alive.load(), 100'000);
    for (int i = 0; i < 100'000; i += 997) EXPECT_EQ(table.find(handles[i])->value, i);
    for (HandleValue h : handles) ASSERT_TRUE(release(table, h));
    EXPECT_EQ(Probe::alive.load(), 0);
}

TEST(HandleTable, ObjectsStillIssuedAreDestroyedWithTheTable) {
    {
        Table table;
        for (int i = 0; i < 70; ++i) issueProbe(table);
        EXPECT_EQ(Probe::alive.load(), 70);
    }
    EXPECT_EQ(Probe::alive.load(), 0);
}

TEST(HandleTable, TheLastUserDestroysARetiredObject) {
    Table table;
    const HandleValue h = issueProbe(table, 5);
    auto user = table.find(h);
    ASSERT_TRUE(user);
    {
        auto releaser = table.find(h);
        ASSERT_TRUE(table.retire(releaser));
        EXPECT_FALSE(releaser.lastUser());
        EXPECT_FALSE(table.find(h)) << "refused from the moment it is retired";
    }
    EXPECT_EQ(Probe::alive.load(), 1) << "still in use";
    EXPECT_EQ(user->value, 5);
    user.reset();
    EXPECT_EQ(Probe::alive.load(), 0);

    // A release that fails half-way puts the handle back as it was.
    const HandleValue again = issueProbe(table, 6);
    {
        auto ref = table.find(again);
        ASSERT_TRUE(table.retire(ref));
        ASSERT_TRUE(ref.lastUser());
        table.reinstate(ref);
    }
    ASSERT_TRUE(table.find(again));
    EXPECT_EQ(table.find(again)->value, 6);
    EXPECT_TRUE(release(table, again));
    EXPECT_EQ(Probe::alive.load(), 0);
}

TEST(HandleTable, OfConcurrentReleasesOfOneHandleExactlyOneSucceeds) {
    Table table;
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::vector<HandleValue> handles;
    for (int round = 0; round < kRounds; ++round) handles.push_back(issueProbe(table, round));
    std::vector<std::atomic<int>> successes(kRounds);
    StartLine start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                start.arriveAndWait();  // all release the round's handle at once
                if (release(table, handles[round])) successes[round].fetch_add(1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int round = 0; round < kRounds; ++round) EXPECT_EQ(successes[round].load(), 1) << round;
    EXPECT_EQ(Probe::alive.load(), 0);
}

TEST(HandleTable, UsersAndReleasersOnSharedAndStaleHandles) {
    Table table;
    constexpr int kShared = 16;
    std::atomic<HandleValue> shared[kShared] = {};
    std::atomic<int> releases{0}, issues{0}, badUses{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) + 1);
            std::vector<HandleValue> mine;  // every handle this thread saw, stale or not
            for (int i = 0; i < 20000; ++i) {
                std::atomic<HandleValue>& place = shared[random() % kShared];
                switch (random() % 4) {
                    case 0: {  // replace: issue a new one, release the one it replaces
                        const HandleValue h = issueProbe(table, 42);
                        issues.fetch_add(1);
                        const HandleValue old = place.exchange(h);
                        if (old != 0 && release(table, old)) releases.fetch_add(1);
                        break;
                    }
                    case 1: {  // release what is there, racing other releasers
                        const HandleValue h = place.load();
                        if (h != 0 && release(table, h)) releases.fetch_add(1);
                        break;
                    }
                    default: {  // use a shared or an old handle
                        const HandleValue h =
                            (random() % 2 == 0 || mine.empty()) ? place.load() : mine[random() % mine.size()];
                        if (h != 0) mine.push_back(h);
                        if (auto ref = table.find(h)) {
                            ref->uses.fetch_add(1);
                            if (ref->value != 42) badUses.fetch_add(1);
                        }
                        break;
                    }
                }
                if (mine.size() > 256) mine.erase(mine.begin(), mine.begin() + 128);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (auto& place : shared)
        if (release(table, place.load())) releases.fetch_add(1);
    EXPECT_EQ(badUses.load(), 0);
    EXPECT_EQ(releases.load(), issues.load()) << "every handle released exactly once";
    EXPECT_EQ(Probe::alive.load(), 0);
}

}  // namespace
}  // namespace tqx::core
