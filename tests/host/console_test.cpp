// Console keys through a pseudo-terminal standing in for the user's
// terminal on standard input.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "TQX5903.h"
#include "tests/host/host_fixture.h"

namespace tqx {
namespace {

using testing::eventually;

using namespace std::chrono_literals;

// Puts `fd` in the place of standard input for the object's lifetime.
class StandardInput {
public:
    explicit StandardInput(int fd) : saved_(dup(STDIN_FILENO)) { dup2(fd, STDIN_FILENO); }
    ~StandardInput() {
        if (saved_ >= 0) dup2(saved_, STDIN_FILENO);
        else close(STDIN_FILENO);
        if (saved_ >= 0) close(saved_);
    }
    StandardInput(const StandardInput&) = delete;
    StandardInput& operator=(const StandardInput&) = delete;

private:
    int saved_;
};

class TerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0) GTEST_SKIP() << "no pseudo-terminals on this machine";
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        terminal_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        ASSERT_GE(terminal_, 0);
        ASSERT_EQ(tcgetattr(terminal_, &before_), 0);
        stdin_ = std::make_unique<StandardInput>(terminal_);
    }
    void TearDown() override {
        stdin_.reset();
        if (terminal_ >= 0) close(terminal_);
        if (master_ >= 0) close(master_);
    }

    void type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

    // What the terminal has echoed back so far.
    std::string echoed() {
        std::string out;
        pollfd p{master_, POLLIN, 0};
        char buffer[64];
        while (poll(&p, 1, 50) == 1 && (p.revents & POLLIN)) {
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

    // Keys mode stays on between calls (it ends with the program, which the
    // end-to-end tests show).
    void expectKeysMode() {
        termios now{};
        ASSERT_EQ(tcgetattr(terminal_, &now), 0);
        EXPECT_EQ(now.c_lflag & (ECHO | ICANON), 0u);
        EXPECT_EQ(now.c_lflag & ISIG, before_.c_lflag & ISIG) << "signal keys keep working";
        EXPECT_EQ(now.c_cc[VMIN], 1);
    }

    int master_ = -1;
    int terminal_ = -1;
    termios before_{};
    std::unique_ptr<StandardInput> stdin_;
};

TEST_F(TerminalTest, KbhitSeesAKeyThatGetchThenTakes) {
    EXPECT_EQ(TQX5903_kbhit(), 0);
    expectKeysMode();
    type("x");  // typed between calls, without Enter
    EXPECT_EQ(echoed(), "") << "not echoed between calls";
    ASSERT_TRUE(eventually([] { return TQX5903_kbhit() != 0; }));
    EXPECT_NE(TQX5903_kbhit(), 0) << "kbhit does not take the key";
    EXPECT_EQ(TQX5903_getch(), 'x');
    EXPECT_EQ(TQX5903_kbhit(), 0);
    expectKeysMode();
}

TEST_F(TerminalTest, GetchWaitsForAKeyAndDoesNotEchoIt) {
    auto key = std::async(std::launch::async, [] { return TQX5903_getch(); });
    EXPECT_EQ(key.wait_for(50ms), std::future_status::timeout) << "getch waits for a key";
    type("q");
    ASSERT_EQ(key.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(key.get(), 'q');
    EXPECT_EQ(echoed(), "");
    expectKeysMode();
}

TEST_F(TerminalTest, KeysArriveAsTheTerminalsBytes) {
    auto keys = std::async(std::launch::async, [] {
        std::string got;
        for (int i = 0; i < 4; ++i) got += static_cast<char>(TQX5903_getch());
        return got;
    });
    type("\x1b[A\n");  // the up-arrow sequence, then Enter
    ASSERT_EQ(keys.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(keys.get(), "\x1b[A\n");
    expectKeysMode();
}

// A program in the background of its terminal (started with &) that looks
// for a key finds none, and is not stopped for touching the terminal's
// settings: kbhit never waits, not even for the program to come to the
// foreground. The program is a child whose controlling terminal is a
// pseudo-terminal, in a process group of its own beside the foreground one.
TEST(ConsoleInTheBackground, KbhitReturnsAtOnce) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) GTEST_SKIP() << "no pseudo-terminals on this machine";
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string name = ptsname(master);
    // Exit statuses of the session leader: 0 kbhit gave 0 at once, 1 it saw
    // a key, 2 the program was stopped, 3 something else went wrong.
    const pid_t leader = fork();
    ASSERT_GE(leader, 0);
    if (leader == 0) {
        if (setsid() < 0) _exit(3);
        const int terminal = open(name.c_str(), O_RDWR);  // becomes the controlling terminal
        if (terminal < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) _exit(3);
        const pid_t program = fork();
        if (program < 0) _exit(3);
        if (program == 0) {
            if (setpgid(0, 0) != 0 || dup2(terminal, STDIN_FILENO) < 0) _exit(3);
            _exit(TQX5903_kbhit() == 0 ? 0 : 1);
        }
        int status = 0;
        if (waitpid(program, &status, WUNTRACED) != program) _exit(3);
        if (WIFSTOPPED(status)) {
            kill(program, SIGKILL);
            waitpid(program, &status, 0);
            _exit(2);
        }
        _exit(WIFEXITED(status) && WEXITSTATUS(status) <= 1 ? WEXITSTATUS(status) : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(leader, &status, 0), leader);
    close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "stopped by the terminal";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ConsoleWithoutTerminal, InputIsReadAsItIs) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    StandardInput input(p[0]);
    close(p[0]);
    EXPECT_EQ(TQX5903_kbhit(), 0) << "an empty pipe: no key, no waiting";
    ASSERT_EQ(write(p[1], "k", 1), 1);
    EXPECT_NE(TQX5903_kbhit(), 0);
    EXPECT_EQ(TQX5903_getch(), 'k');
    ASSERT_EQ(write(p[1], "z", 1), 1);
    close(p[1]);
    EXPECT_NE(TQX5903_kbhit(), 0) << "a key before the end of the input";
    EXPECT_EQ(TQX5903_getch(), 'z');
    EXPECT_EQ(TQX5903_kbhit(), 0) << "the end of the input is no key";
    EXPECT_EQ(TQX5903_getch(), -1);
}

TEST(ConsoleWithoutTerminal, AByteSeenOnADeviceStaysForGetch) {
    const int zeros = open("/dev/zero", O_RDONLY);
    ASSERT_GE(zeros, 0);
    StandardInput input(zeros);
    close(zeros);
    EXPECT_NE(TQX5903_kbhit(), 0);
    EXPECT_NE(TQX5903_kbhit(), 0) << "kbhit does not use up the key";
    EXPECT_EQ(TQX5903_getch(), 0);
}

std::atomic<bool> gGotKey{false};

TEST(ConsoleWithoutTerminal, AThreadEndedWhileWaitingForAKeyStopsWaiting) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    StandardInput input(p[0]);
    close(p[0]);
    TQX5903_HANDLE thread = nullptr;
    ASSERT_EQ(TQX5903_CreateVBThread(&thread, [](void*) -> std::uint32_t {
                  TQX5903_getch();
                  gGotKey = true;
                  return 0;
              }),
              1);
    ASSERT_EQ(TQX5903_ResumeVBThread(thread), 1);
    std::this_thread::sleep_for(10ms);  // let it reach the wait
    EXPECT_EQ(TQX5903_TerminateVBThread(thread), 1);
    ASSERT_EQ(write(p[1], "k", 1), 1);
    EXPECT_EQ(TQX5903_getch(), 'k') << "the ended wait took no key";
    EXPECT_FALSE(gGotKey.load());
    EXPECT_EQ(TQX5903_ReleaseVBThread(thread), 1);
    close(p[1]);
}

TEST(ConsoleWithoutTerminal, ClosedStandardInput) {
    const int devNull = open("/dev/null", O_RDONLY);
    ASSERT_GE(devNull, 0);
    StandardInput input(devNull);
    close(devNull);
    EXPECT_EQ(TQX5903_kbhit(), 0) << "an empty input holds no key";
    EXPECT_EQ(TQX5903_getch(), -1);
    close(STDIN_FILENO);
    EXPECT_EQ(TQX5903_kbhit(), 0);
    EXPECT_EQ(TQX5903_getch(), -1);
}

}  // namespace
}  // namespace tqx
