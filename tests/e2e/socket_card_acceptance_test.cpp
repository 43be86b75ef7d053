// The card acceptance tests about what only the socket cards of Linux have:
// the card directory and its modes, and socket addresses.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TQX5903.h"
#include "testkit/scan_record.h"
#include "tests/e2e/card_acceptance.h"

namespace tqx::test::acceptance {
namespace {

// The card directory, its modes and the socket addresses are the socket
// cards' own.
using SocketCardAcceptance = CardAcceptanceBase;

// A card directory writable by the group is not the user's own: no card in
// it is used, and the search looks as if there were no server.
TEST_F(SocketCardAcceptance, ACardDirectoryOthersCanWriteToIsNotUsed) {
    ASSERT_TRUE(serve({"--card", "4,refuse-config", "--card", "5"}));
    ASSERT_EQ(::chmod(sim_->cardDir().c_str(), 0770), 0);
    EXPECT_EQ(TQX5903_CreateDevice(1), TQX5903_INVALID_HANDLE);
    ASSERT_EQ(::chmod(sim_->cardDir().c_str(), 0700), 0);
    TQX5903_HANDLE h = open(1);
    EXPECT_TRUE(isHandle(h));
    EXPECT_EQ(finish(), std::vector<Entry>{entry("TQX5903_CreateDevice", kNoDriver)});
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
    TQX5903_HANDLE h = TQX5903_CreateDeviceEx(8);
    ASSERT_TRUE(isHandle(h));
    handles_.push_back(h);
    std::int32_t logical = -1;
    EXPECT_EQ(TQX5903_GetDeviceCurrentID(h, &logical, nullptr), 1);
    EXPECT_EQ(logical, 1);
    EXPECT_EQ(finish(), std::vector<Entry>{});
    lib_.reset();
    EXPECT_EQ(sim_->stop(), 0);
    sim_.reset();
    std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace tqx::test::acceptance
