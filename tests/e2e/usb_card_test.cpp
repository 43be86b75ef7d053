// What only USB cards have: the IDs a device must report to be a card, a
// device node the user may not open, devices on the bus that are not cards,
// and a card that leaves the bus and comes back. Each test runs on the
// emulated USB bus (see card_transport.h).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "TQX5903.h"
#include "tests/e2e/served_cards.h"

namespace {

using Clock = std::chrono::steady_clock;
using tqx::test::isHandle;

class UsbCards : public tqx::test::ServedCardsTest {
protected:
    tqx::test::Transport transport() const override { return tqx::test::Transport::Usb; }

    // The physical ID of the card at logical position `position`, -1 when
    // none opens there.
    std::int32_t physicalIdAt(int position) {
        TQX5903_HANDLE h = TQX5903_CreateDevice(position);
        if (!isHandle(h)) return -1;
        std::int32_t physical = -1;
        EXPECT_EQ(TQX5903_GetDeviceCurrentID(h, nullptr, &physical), 1);
        EXPECT_EQ(TQX5903_ReleaseDevice(h), 1);
        return physical;
    }

    // Runs `argv` in the test's directory with standard output and error
    // into `out` and `err`; its exit status, -1 when it did not exit.
    int run(std::vector<std::string> argv, std::string* out, std::string* err) {
        const std::string outPath = sim_->root() + "/run.out", errPath = sim_->root() + "/run.err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, sim_->root().c_str());
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid = 0;
        int status = -1;
        if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
        *out = readText(outPath);
        *err = readText(errPath);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static std::string readText(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Waits (at most 5 s) until `done` holds.
    template <class F>
    bool eventually(F done) {
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

std::uint32_t lastErrorOf(const char* function) {
    char buffer[256] = {};
    return TQX5903_GetLastErrorEx(function, buffer);
}

std::size_t threadsOfThisProcess() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The library starts no thread until the first search for cards, which
// starts libusb and with it libusb's hot-plug monitor (one thread).
TEST_F(UsbCards, LibusbStartsAtTheFirstSearchForCards) {
    if (!serve({"--card", "5"})) return;
    // A sanitizer's runtime starts a helper thread with the second thread.
    std::thread([] {}).join();
    const std::size_t before = threadsOfThisProcess();
    std::uint32_t count = 0;
    EXPECT_EQ(BulkRead(nullptr, 3, nullptr, 0, &count), 0);  // no search
    EXPECT_EQ(threadsOfThisProcess(), before);
    EXPECT_EQ(physicalIdAt(0), 5);
    EXPECT_EQ(threadsOfThisProcess(), before + 1);
    EXPECT_EQ(physicalIdAt(0), 5);
    EXPECT_EQ(threadsOfThisProcess(), before + 1);
}

// USB cards come first in the logical order, then the virtual cards.
TEST_F(UsbCards, UsbCardsComeBeforeVirtualCards) {
    if (!serve({"--card", "5"})) return;
    tqx::test::SimProcess sockets({"--card", "3", "--card", "4"});
    ASSERT_TRUE(sockets.ready()) << sockets.error();
    sockets.useInThisProcess();
    EXPECT_EQ(physicalIdAt(0), 5);
    EXPECT_EQ(physicalIdAt(1), 3);
    EXPECT_EQ(physicalIdAt(2), 4);
    EXPECT_EQ(physicalIdAt(3), -1);
    EXPECT_EQ(sockets.stop(), 0) << sockets.stderrText();
}

// Only devices with a card's IDs are cards: the built-in ID, and the ones
// the user's ID file adds, read afresh at every enumeration. Another
// device on the bus is never one.
TEST_F(UsbCards, TheBuiltInIdAndTheUsersIdFileSayWhichDevicesAreCards) {
    if (!serve({"--card", "5", "--card", "7,id=f055:5903", "--foreign", "046d:c52b"})) return;
    EXPECT_EQ(physicalIdAt(0), 5);
    EXPECT_EQ(physicalIdAt(1), -1);
    TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    EXPECT_EQ(TQX5903_GetDeviceCount(h), 1);

    const std::string dir = sim_->configDir() + "/tqx5903";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/usb-ids") << "# the lab's card\nf055:5903\n046d:zzzz\n";
    EXPECT_EQ(physicalIdAt(1), 7);
    EXPECT_EQ(physicalIdAt(2), -1) << "the foreign device is not a card";
    EXPECT_EQ(TQX5903_GetDeviceCount(h), 2);
    std::int32_t logical = -1;
    TQX5903_HANDLE other = openPhysical(7);
    ASSERT_TRUE(isHandle(other));
    ASSERT_EQ(TQX5903_GetDeviceCurrentID(other, &logical, nullptr), 1);
    EXPECT_EQ(logical, 1);

    std::filesystem::remove(dir + "/usb-ids");
    EXPECT_EQ(physicalIdAt(1), -1);
    EXPECT_EQ(TQX5903_GetDeviceCount(h), 1);
}

// A card whose device node the user may not open: the open fails with 5 as
// the last-error value, the next card still opens, and tqx5903 list names
// the node and says what to do.
TEST_F(UsbCards, ACardThatMayNotBeOpenedFailsWithAccessDenied) {
    if (!serve({"--card", "5,no-access", "--card", "3"})) return;
    EXPECT_EQ(TQX5903_CreateDevice(0), TQX5903_INVALID_HANDLE);
    EXPECT_EQ(lastErrorOf("TQX5903_CreateDevice"), 5u);
    EXPECT_EQ(physicalIdAt(1), 3);

    std::string out, err;
    EXPECT_EQ(run({TQX_TOOL_PATH, "list"}, &out, &err), 1);
    EXPECT_NE(err.find("card 0: a USB card is present, but this user may not open /dev/bus/usb/001/002"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("udevadm control --reload && sudo udevadm trigger"), std::string::npos) << err;
}

// A card that another program holds: the open there fails with the
// last-error value 170 (busy) instead of "no card", and the tool says so; the
// holder's handle goes on, and once the holder lets go the card opens there.
TEST_F(UsbCards, ACardHeldByAnotherProgramIsBusy) {
    if (!serve({"--card", "5", "--card", "3"})) return;
    TQX5903_HANDLE h = TQX5903_CreateDevice(0);
    ASSERT_TRUE(isHandle(h));
    std::string out, err;
    EXPECT_EQ(run({TQX_OPEN_CARD_PATH, "0"}, &out, &err), 1);
    EXPECT_EQ(out, "last error 170\n");
    EXPECT_EQ(run({TQX_TOOL_PATH, "list"}, &out, &err), 1);
    EXPECT_NE(out.find("0        -            -  in use\n1        3  "), std::string::npos) << out;
    EXPECT_NE(err.find("card 0: a USB card is present, but another program holds it (busy)"), std::string::npos)
        << err;
    EXPECT_EQ(run({TQX_TOOL_PATH, "di"}, &out, &err), 1);
    EXPECT_NE(err.find("(last error 170: in use)"), std::string::npos) << err;
    EXPECT_EQ(err.find("tqx5903 di: card 0 is in use by another program: cards 0 (in use by another"), 0u) << err;
    EXPECT_NE(err.find("1 (physical ID 3)"), std::string::npos) << err;

    std::uint8_t status[512];
    std::uint32_t n = 0;
    EXPECT_EQ(BulkRead(h, 3, status, sizeof status, &n), 1);
    EXPECT_EQ(TQX5903_ReleaseDevice(h), 1);
    EXPECT_EQ(run({TQX_OPEN_CARD_PATH, "0"}, &out, &err), 0) << out << err;
}

// A card that leaves the bus and comes back is found again, as a new
// device: the old handle stays gone, a new open reaches the card.
TEST_F(UsbCards, ARepluggedCardIsFoundAgain) {
    if (!serve({"--card", "5,unplug-after=1000,replug-after=200"})) return;
    TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    std::uint8_t status[512];
    std::uint32_t n = 0;
    ASSERT_TRUE(eventually([&] { return BulkRead(h, 3, status, sizeof status, &n) == 0; }));
    EXPECT_EQ(lastErrorOf("BulkRead"), 1167u);
    ASSERT_TRUE(eventually([&] { return physicalIdAt(0) == 5; }));
    EXPECT_EQ(BulkRead(h, 3, status, sizeof status, &n), 0);
    EXPECT_EQ(lastErrorOf("BulkRead"), 1167u);
    TQX5903_HANDLE again = open(0);
    ASSERT_TRUE(isHandle(again));
    EXPECT_EQ(BulkRead(again, 3, status, sizeof status, &n), 1);
    EXPECT_EQ(TQX5903_GetDeviceCount(again), 1);
}

}  // namespace
