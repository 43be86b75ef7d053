// The two ways a test's cards reach the library on Linux (the interface is
// in tests/e2e/card_transport.h): virtual cards on sockets
// (`tqx5903 sim` as a server beside the test), or emulated USB cards
// (`tqx5903 sim --usb ... -- PROGRAM`, which runs the program on an emulated
// bus). A test written once runs over both:
//
//   class MyTest : public ::testing::TestWithParam<Transport> { ... };
//   INSTANTIATE_TEST_SUITE_P(, MyTest, kEachTransport, transportName);
//
// Over USB the test cannot bring the bus into a running process: the
// emulator must start the program. So the test's first run (outside the
// bus) runs the test program again, for this one test, under
// `tqx5903 sim --usb CARDS -- <this program> --gtest_filter=<this test>`,
// and takes that run's result as its own; the run on the bus then serves
// nothing itself and goes on with the test's body. runElsewhere() does the
// first half; insideUsbBus() tells the two runs apart.
//
// Sanitised builds: the emulated bus works through umockdev's preload
// library, which must come after the sanitizer's runtime; the program is
// started with that runtime first in its LD_PRELOAD (the emulator puts
// umockdev's library after whatever LD_PRELOAD it was given). (A
// ThreadSanitizer build of the emulator leaves out, by itself, what GLib and
// umockdev, which are not built with it, do with memory and locks.)
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/sim_process.h"

namespace tqx::test {

enum class Transport { Sockets, Usb };

// The virtual cards of `tqx5903 sim` as a server beside the test.
inline constexpr Transport kVirtualCards = Transport::Sockets;

inline const auto kEachTransport = ::testing::Values(Transport::Sockets, Transport::Usb);

inline std::string transportName(const ::testing::TestParamInfo<Transport>& info) {
    return info.param == Transport::Usb ? "Usb" : "Sockets";
}

inline bool usesUsb(Transport t) { return t == Transport::Usb; }

// What one of the library's message boxes leaves on standard error: on
// Linux the box is its text there, as one line.
inline std::string messageBoxOnStderr(const std::string& line) { return line; }

// True in a program that runs on the emulated USB bus.
inline bool insideUsbBus() { return std::getenv("UMOCKDEV_DIR") != nullptr; }

// The sanitizer runtime this program was linked with ("" for none).
inline std::string sanitizerRuntime() {
    std::string found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            if (name.find("/libasan.so") != std::string_view::npos || name.find("/libtsan.so") != std::string_view::npos) {
                *static_cast<std::string*>(out) = std::string(name);
                return 1;
            }
            return 0;
        },
        &found);
    return found;
}

// The full name of the running test, as --gtest_filter takes it.
inline std::string currentTestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// Runs the current test again in a program of its own on an emulated USB bus
// with the cards `cardArgs` (tqx5903 sim's card arguments) and reports its
// failures as this test's. `extraArgs` go to the program after the filter.
inline void runElsewhere(const std::vector<std::string>& cardArgs, const std::vector<std::string>& extraArgs = {}) {
    SimProcess place(SimProcess::DirectoriesOnly{});
    ASSERT_TRUE(place.ready()) << place.error();
    std::vector<std::string> args{kSimTool, "sim", "--usb"};
    args.insert(args.end(), cardArgs.begin(), cardArgs.end());
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    args.insert(args.end(), {"--", self, "--gtest_filter=" + currentTestName()});
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (!std::string_view(*e).starts_with("LD_PRELOAD=")) env.emplace_back(*e);
    if (const std::string runtime = sanitizerRuntime(); !runtime.empty()) env.push_back("LD_PRELOAD=" + runtime);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string outPath = place.root() + "/run.txt";

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        tieChildToParent(parent);
        ::setpgid(0, 0);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        if (::chdir(place.root().c_str()) != 0) ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // A hung run is ended, with everything it started, well before the
    // test's own limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    int status = 0;
    bool ended = false;
    while (!ended) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            ended = true;
        } else if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the run on the emulated USB bus did not end within 90 s";
            ended = true;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::ifstream in(outPath);
    std::stringstream text;
    text << in.rdbuf();
    const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                        text.str().find("[  PASSED  ] 1 test.") != std::string::npos;
    EXPECT_TRUE(passed) << "on the emulated USB bus (wait status " << status << "):\n" << text.str();
}

}  // namespace tqx::test
