// The card acceptance tests about what only Linux has: the card directory
// of the socket cards and its modes, socket addresses, and the process's
// descriptors and threads as /proc shows them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "TQX5903.h"
#include "tests/e2e/card_acceptance.h"
#include "tests/e2e/scan_record.h"

namespace tqx::test::acceptance {
namespace {

// The card directory, its modes and the socket addresses are the socket
// cards' own.
using SocketCardAcceptance = CardAcceptanceBase;

// Without cards: no server, a card directory that others could write to,
// and a first card that refuses its configuration all look alike to the
// searches; the device list then counts 0.
TEST_F(SocketCardAcceptance, NoUsableCards) {
    ASSERT_TRUE(serve({"--card", "4,refuse-config", "--card", "5"}));
    EXPECT_EQ(stderrOf([&] { EXPECT_EQ(TQX(TQX5903_ListDeviceDlg)(), 1); }),
              "[Device list] There are 0 TQX5903 devices in your system, \n");
    TQX5903_HANDLE kept = TQX(TQX5903_CreateDevice)(1);
    ASSERT_TRUE(isHandle(kept));
    ASSERT_EQ(TQX(TQX5903_ReleaseDevice)(kept), 1);
    auto entries = finish();
    EXPECT_EQ(entries, std::vector<Entry>{entry("TQX5903_CreateDevice", kGbkHandleInvalid)});

    // A card directory writable by the group is not the user's own: no card
    // in it is used.
    lib_ = std::make_unique<Library>(sim_->root() + "/app2");
    ASSERT_TRUE(lib_->loaded());
    std::uint8_t in[16];
    EXPECT_EQ(TQX(TQX5903_GetDeviceDI)(kept, in), 0) << "a handle of the earlier load";
    EXPECT_EQ(TQX(TQX5903_ReleaseDevice)(kept), 0);
    ASSERT_EQ(::chmod(sim_->cardDir().c_str(), 0770), 0);
    EXPECT_EQ(TQX(TQX5903_CreateDevice)(1), TQX5903_INVALID_HANDLE);
    ASSERT_EQ(::chmod(sim_->cardDir().c_str(), 0700), 0);
    TQX5903_HANDLE h = open(1);
    EXPECT_TRUE(isHandle(h));

    // No server at all, and a runtime directory without a card directory.
    const std::string empty = sim_->root() + "/empty";
    ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", empty.c_str(), 1);
    EXPECT_EQ(TQX(TQX5903_CreateDevice)(0), TQX5903_INVALID_HANDLE);
    EXPECT_EQ(TQX(TQX5903_CreateDeviceEx)(5), TQX5903_INVALID_HANDLE);
    EXPECT_EQ(stderrOf([&] { EXPECT_EQ(TQX(TQX5903_ListDeviceDlg)(), 1); }),
              "[Device list] There are 0 TQX5903 devices in your system, \n");
    ::setenv("XDG_RUNTIME_DIR", sim_->runtimeDir().c_str(), 1);
    entries = finish();
    std::vector<Entry> expected(1 + 1 + 32, entry("TQX5903_CreateDevice", kNoDriver));
    expected.insert(expected.begin() + 2 + 32,
                    entry("TQX5903_CreateDeviceEx", "the device that the physical ID is 5 don't exist"));
    expected.insert(expected.end(), 32, entry("TQX5903_CreateDevice", kNoDriver));
    EXPECT_EQ(entries, expected);
}

std::size_t entriesIn(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

// The library keeps no descriptor and starts no thread of its own: after
// many requests and an acquisition, and after the release, the process has
// what it had before.
TEST_P(CardAcceptance, NoDescriptorsOrThreadsLeftBehind) {
    if (!serve({"--card", "1"})) return;
    // A thread started and ended first: a sanitizer's runtime starts a
    // helper thread of its own with the process's second thread. And a first
    // enumeration: it starts libusb, whose hot-plug monitor is a thread with
    // descriptors of its own for as long as the library stays loaded.
    std::thread([] {}).join();
    ASSERT_EQ(TQX(TQX5903_CreateDevice)(31), TQX5903_INVALID_HANDLE);
    const std::size_t fds = entriesIn("/proc/self/fd"), threads = entriesIn("/proc/self/task");
    TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    const std::size_t open = entriesIn("/proc/self/fd");
    std::uint8_t flags[16] = {};
    std::uint32_t value = 0;
    for (int i = 0; i < 200; ++i) {
        flags[0] = static_cast<std::uint8_t>(i & 1);
        ASSERT_EQ(TQX(TQX5903_SetDeviceDO)(h, flags), 1);
        ASSERT_EQ(TQX(TQX5903_GetDeviceDI)(h, flags), 1);
        ASSERT_EQ(TQX(TQX5903_WriteDeviceDA)(h, 0, i, 0), 1);
    }
    ASSERT_EQ(TQX(TQX5903_GetDeviceCNT)(h, &value, 0), 1);
    EXPECT_EQ(value, 100u);
    const ADPara p = scanRecord(0, 3, 100000);
    ASSERT_EQ(TQX(TQX5903_InitDeviceAD)(h, &p), 1);
    std::uint16_t words[1000];
    ASSERT_EQ(TQX(TQX5903_ReadDeviceAD)(h, words, 1000, nullptr), 1);
    ASSERT_EQ(TQX(TQX5903_ReleaseDeviceAD)(h), 1);
    EXPECT_EQ(entriesIn("/proc/self/task"), threads);
    EXPECT_EQ(entriesIn("/proc/self/fd"), open);

    // Sixteen threads at once on the handle: every request is answered.
    std::vector<std::future<int>> burst;
    for (int t = 0; t < 16; ++t)
        burst.push_back(std::async(std::launch::async, [&] {
            int ok = 0;
            std::uint8_t in[16];
            for (int i = 0; i < 100; ++i) ok += TQX(TQX5903_GetDeviceDI)(h, in);
            return ok;
        }));
    for (auto& b : burst) EXPECT_EQ(b.get(), 100);
    EXPECT_EQ(entriesIn("/proc/self/task"), threads);
    ASSERT_EQ(TQX(TQX5903_ReleaseDevice)(h), 1);
    forget(h);
    EXPECT_EQ(entriesIn("/proc/self/fd"), fds);
    EXPECT_EQ(entriesIn("/proc/self/task"), threads);
}

// A card directory deeper than a socket address can name (a test's
// temporary tree, say) still serves and finds its cards.
TEST_F(SocketCardAcceptance, CardsInADeepDirectory) {
    char base[] = "/tmp/tqx-deep-XXXXXX";
    ASSERT_NE(::mkdtemp(base), nullptr);
    const std::string deep = std::string(base) + "/" + std::string(120, 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    const char* saved = std::getenv("TMPDIR");
    const std::string before = saved != nullptr ? saved : "";
    ::setenv("TMPDIR", deep.c_str(), 1);
    ASSERT_TRUE(serve({"--card", "6", "--card", "8"}));
    if (saved != nullptr) {
        ::setenv("TMPDIR", before.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    ASSERT_GT(sim_->cardDir().size(), 110u);
    TQX5903_HANDLE h = TQX(TQX5903_CreateDeviceEx)(8);
    ASSERT_TRUE(isHandle(h));
    handles_.push_back(h);
    std::int32_t logical = -1;
    EXPECT_EQ(TQX(TQX5903_GetDeviceCurrentID)(h, &logical, nullptr), 1);
    EXPECT_EQ(logical, 1);
    EXPECT_EQ(finish(), std::vector<Entry>{});
    lib_.reset();
    EXPECT_EQ(sim_->stop(), 0);
    sim_.reset();
    std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace tqx::test::acceptance
