// What a long-running program of the real library holds of the system, and
// what it leaves of its terminal: threads that end give back their stacks
// and descriptors, and console keys are read without echo from the first
// call until the program ends, however it ends. Each case runs host_child as
// a process of its own.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<char*> argvOf(std::vector<std::string>& args) {
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    return raw;
}

// Reads what `fd` gives until `done(text)` holds, the end of the input, or
// the time runs out (a hang, which the caller then reports).
template <class Done>
std::string readUntil(int fd, Done done, std::chrono::milliseconds limit = 60s) {
    std::string text;
    const auto end = Clock::now() + limit;
    while (!done(text) && Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// ---- Threads -------------------------------------------------------------------

// 20,000 threads that finish without ever being released, under a limit of
// 256 descriptors: had each kept its descriptor the 250th would fail, had
// each kept its stack the address space would grow by some 8 MiB a thread.
TEST(ThreadResources, EndedThreadsHoldNoStackAndNoDescriptor) {
    constexpr long kThreads = 20000;
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> args{TQX_HOST_CHILD_PATH, "threads", std::to_string(kThreads)};
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 256;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(90);
        dup2(out[1], 1);
        execv(args[0].c_str(), argvOf(args).data());
        _exit(91);
    }
    close(out[1]);
    const std::string text = readUntil(out[0], [](const std::string& t) { return t.find("terminate") != std::string::npos && t.back() == '\n'; }, 300s);
    close(out[0]);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);

    std::istringstream in(text);
    std::string word;
    long created = -1, fds0 = -1, fds1 = -1, vm0 = -1, vm1 = -1;
    int terminated = -1;
    in >> word >> created >> fds0 >> fds1 >> vm0 >> vm1 >> word >> terminated;
    ASSERT_EQ(created, kThreads) << text;
    // The C library keeps a few stacks and heaps for threads to come, about
    // as many as ran at once; one stack kept per thread is 8 MiB.
    EXPECT_LE(fds1, fds0) << "the most descriptors in the first and in the second half";
    EXPECT_LE(vm1, vm0 + 128 * 1024) << "the most address space (KiB) in the first and in the second half";
    EXPECT_EQ(terminated, 1) << "a thread that has ended can still be ended";
    std::printf("[ figures  ] %ld threads: %ld -> %ld descriptors, %ld -> %ld KiB address space\n", created, fds0,
                fds1, vm0, vm1);
}

// ---- The terminal ----------------------------------------------------------------

// A pseudo-terminal with host_child running in its foreground process group,
// as a shell runs a program: a session of its own with the terminal as its
// controlling terminal, led by a small "shell" process that waits for the
// program and reports each change of its state on a pipe. The test holds the
// master side (the keyboard and the screen) and a descriptor of the terminal
// itself, to read its settings.
class Terminal : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "under ThreadSanitizer the program's signals go through the sanitizer's own handlers, "
                        "which defer them and under load lose some; these tests are about signal actions";
#endif
        if (openpty(&master_, &terminal_, nullptr, nullptr, nullptr) != 0)
            GTEST_SKIP() << "no pseudo-terminals on this machine: " << std::strerror(errno);
        ASSERT_EQ(tcgetattr(terminal_, &before_), 0);
        ASSERT_NE(before_.c_lflag & ECHO, 0u);
        ASSERT_NE(before_.c_lflag & ICANON, 0u);
    }
    void TearDown() override {
        if (program_ > 0) kill(program_, SIGKILL);
        if (shell_ > 0) {
            kill(shell_, SIGKILL);
            waitpid(shell_, nullptr, 0);
        }
        for (int fd : {master_, terminal_, states_}) {
            if (fd >= 0) close(fd);
        }
    }

    void start(std::vector<std::string> args) {
        args.insert(args.begin(), TQX_HOST_CHILD_PATH);
        int states[2];
        ASSERT_EQ(pipe2(states, O_CLOEXEC), 0);
        shell_ = fork();
        ASSERT_GE(shell_, 0);
        if (shell_ == 0) runShell(args, states[1]);
        close(states[1]);
        states_ = states[0];
        const std::string first = nextState();
        ASSERT_EQ(first.rfind("pid ", 0), 0u) << first;
        program_ = static_cast<pid_t>(std::stol(first.substr(4)));
    }

    // The next state the shell reported: "pid N", "stopped SIG", "exited N",
    // "signalled SIG" (empty after 60 s).
    std::string nextState() {
        std::string line = readUntil(states_, [](const std::string& t) { return !t.empty() && t.back() == '\n'; });
        if (!line.empty()) line.pop_back();
        return line;
    }

    void type(const std::string& keys) {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // The screen up to and including `text`.
    std::string screenUntil(const std::string& text) {
        screen_ += readUntil(master_, [&](const std::string& t) { return (screen_ + t).find(text) != std::string::npos; });
        return screen_;
    }
    // Whatever reaches the screen within a moment.
    std::string screenNow() {
        screen_ += readUntil(master_, [](const std::string&) { return false; }, 200ms);
        return screen_;
    }

    termios settings() {
        termios now{};
        EXPECT_EQ(tcgetattr(terminal_, &now), 0);
        return now;
    }
    bool echoing() { return (settings().c_lflag & ECHO) != 0; }
    void expectSettingsAsBefore() {
        const termios now = settings();
        EXPECT_EQ(now.c_iflag, before_.c_iflag);
        EXPECT_EQ(now.c_oflag, before_.c_oflag);
        EXPECT_EQ(now.c_lflag, before_.c_lflag);
        EXPECT_EQ(now.c_cc[VMIN], before_.c_cc[VMIN]);
        EXPECT_EQ(now.c_cc[VTIME], before_.c_cc[VTIME]);
    }
    // Ctrl-Z at the keyboard stops the program with a sane terminal; then
    // it is continued (in the background when the shell took the terminal).
    void stopWithCtrlZThenContinue() {
        type("\x1a");
        EXPECT_EQ(nextState(), "stopped 20");
        expectSettingsAsBefore();
        ASSERT_EQ(kill(program(), SIGCONT), 0);
    }
    bool echoingWithin(bool wanted, std::chrono::milliseconds limit = 10s) {
        const auto end = Clock::now() + limit;
        while (echoing() != wanted && Clock::now() < end) std::this_thread::sleep_for(5ms);
        return echoing() == wanted;
    }

    pid_t program() const { return program_; }

    // Whether the shell takes the terminal back when the program stops.
    bool shellTakesTheTerminalBack_ = false;

    int master_ = -1;
    int terminal_ = -1;
    termios before_{};

private:
    // Runs in the forked shell: only calls that are safe after a fork.
    [[noreturn]] void runShell(std::vector<std::string>& args, int states) {
        if (setsid() < 0 || ioctl(terminal_, TIOCSCTTY, 0) != 0) _exit(90);
        const pid_t program = fork();
        if (program < 0) _exit(91);
        if (program == 0) {
            const rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore);  // SIGQUIT leaves no core file behind
            // As an interactive shell starts a job: every signal at its
            // default action, whatever this test was started with (a job in
            // the background of a script has SIGINT and SIGQUIT ignored).
            for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT}) signal(s, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            setpgid(0, 0);
            tcsetpgrp(terminal_, getpid());
            for (int fd = 0; fd < 3; ++fd) dup2(terminal_, fd);
            execv(args[0].c_str(), argvOf(args).data());
            _exit(92);
        }
        setpgid(program, program);
        tcsetpgrp(terminal_, program);
        // The shell leaves the terminal to the program; it must not be
        // stopped by what the program's group is sent.
        signal(SIGTTOU, SIG_IGN);
        report(states, "pid ", program);
        for (;;) {
            int status = 0;
            if (waitpid(program, &status, WUNTRACED) != program) _exit(93);
            if (WIFSTOPPED(status)) {
                // As a shell with job control, when asked: the terminal is
                // the shell's again, and a later SIGCONT (bg) continues the
                // program in the background.
                if (shellTakesTheTerminalBack_) tcsetpgrp(terminal_, getpgrp());
                report(states, "stopped ", WSTOPSIG(status));
                continue;
            }
            if (WIFEXITED(status)) report(states, "exited ", WEXITSTATUS(status));
            else report(states, "signalled ", WTERMSIG(status));
            _exit(0);
        }
    }
    static void report(int fd, const char* what, long value) {
        char line[64];
        const int n = std::snprintf(line, sizeof line, "%s%ld\n", what, value);
        (void)!write(fd, line, static_cast<std::size_t>(n));
    }

    pid_t shell_ = -1;
    pid_t program_ = -1;
    int states_ = -1;
    std::string screen_;
};

TEST_F(Terminal, KeysTypedBetweenCallsAreNotEchoedAndTheSettingsComeBackAtTheEnd) {
    start({"kbhit", "waitinput", "kbhit", "getch", "waitinput", "getch", "getch"});
    EXPECT_NE(screenUntil("kbhit 0").find("kbhit 0"), std::string::npos);
    EXPECT_FALSE(echoing()) << "keys mode from the first call on";
    type("q");  // between calls, without Enter
    EXPECT_NE(screenUntil("getch 113").find("kbhit 1\r\ngetch 113"), std::string::npos) << screenNow();
    type("ab");
    const std::string screen = screenUntil("getch 98");
    EXPECT_EQ(screen, "kbhit 0\r\nkbhit 1\r\ngetch 113\r\ngetch 97\r\ngetch 98\r\n") << "nothing typed is echoed";
    EXPECT_EQ(nextState(), "exited 0");
    expectSettingsAsBefore();
}

struct Ending {
    const char* name;
    const char* keys;  // typed at the keyboard, or null
    int signal;        // sent to the program, or 0
    const char* state;
};

class TerminalEnding : public Terminal, public ::testing::WithParamInterface<Ending> {};

// A program that ends by a signal while waiting (not inside the library)
// gives the terminal back as it found it, and still ends by that signal.
TEST_P(TerminalEnding, TheSettingsComeBack) {
    const Ending& e = GetParam();
    start({"kbhit", "waitinput"});
    screenUntil("kbhit 0");
    ASSERT_FALSE(echoing());
    if (e.keys != nullptr) type(e.keys);
    if (e.signal != 0) {
        ASSERT_EQ(kill(program(), e.signal), 0);
    }
    EXPECT_EQ(nextState(), e.state);
    expectSettingsAsBefore();
}

INSTANTIATE_TEST_SUITE_P(Endings, TerminalEnding,
                         ::testing::Values(Ending{"CtrlC", "\x03", 0, "signalled 2"},
                                           Ending{"Sigterm", nullptr, SIGTERM, "signalled 15"},
                                           Ending{"Sighup", nullptr, SIGHUP, "signalled 1"},
                                           Ending{"CtrlBackslash", "\x1c", 0, "signalled 3"}),
                         [](const ::testing::TestParamInfo<Ending>& p) { return std::string(p.param.name); });

// Ctrl-Z gives the shell a sane terminal while the program is stopped, and
// the program its keys mode back once it is continued.
TEST_F(Terminal, AStoppedProgramLeavesTheTerminalSaneAndGetsItsModeBack) {
    start({"kbhit", "waitinput", "getch"});
    screenUntil("kbhit 0");
    ASSERT_FALSE(echoing());
    stopWithCtrlZThenContinue();
    EXPECT_TRUE(echoingWithin(false)) << "keys mode again once continued";
    type("z");
    EXPECT_NE(screenUntil("getch 122").find("kbhit 0\r\ngetch 122"), std::string::npos) << screenNow();
    EXPECT_EQ(nextState(), "exited 0");
    expectSettingsAsBefore();
}

// Stopped with Ctrl-Z and continued in the background (bg), the program
// goes on: looking for a key there does not touch the terminal, and neither
// does its exit, since the terminal is the shell's again and sane; the
// terminal would otherwise stop it for changing its settings.
TEST_F(Terminal, AProgramContinuedInTheBackgroundIsNotStoppedByItsTerminal) {
    shellTakesTheTerminalBack_ = true;
    start({"kbhit", "waitinput", "kbhit"});
    screenUntil("kbhit 0");
    ASSERT_FALSE(echoing());
    stopWithCtrlZThenContinue();
    type("x\n");  // a line for the shell's terminal, read by nobody
    EXPECT_NE(screenUntil("kbhit 1").find("kbhit 1"), std::string::npos) << screenNow();
    EXPECT_EQ(nextState(), "exited 0");
    expectSettingsAsBefore();
}

// Stopped where it could not give the terminal back (SIGSTOP), continued in
// the background and then ended by a signal, the program still gives back
// its keys mode, which nobody changed meanwhile, and ends by that signal.
TEST_F(Terminal, AProgramEndedInTheBackgroundGivesBackItsKeysMode) {
    shellTakesTheTerminalBack_ = true;
    start({"kbhit", "waitinput"});
    screenUntil("kbhit 0");
    ASSERT_EQ(kill(program(), SIGSTOP), 0);
    EXPECT_EQ(nextState(), "stopped 19");
    EXPECT_FALSE(echoing()) << "a stop that cannot be caught leaves keys mode on";
    ASSERT_EQ(kill(program(), SIGCONT), 0);
    ASSERT_EQ(kill(program(), SIGTERM), 0);
    EXPECT_EQ(nextState(), "signalled 15");
    expectSettingsAsBefore();
}

// The program's own handler stays; the settings come back when it exits.
TEST_F(Terminal, AProgramsOwnInterruptHandlerIsKept) {
    start({"owninterrupt", "kbhit", "waitinput", "getch"});
    screenUntil("kbhit 0");
    type("\x03");
    screenUntil("interrupted");
    EXPECT_FALSE(echoing());
    type("k");
    screenUntil("getch 107");
    EXPECT_EQ(nextState(), "exited 0");
    expectSettingsAsBefore();
}

}  // namespace
