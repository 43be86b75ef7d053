// SimProcess on Linux (the interface is in tests/e2e/sim_process.h): a
// `tqx5903 sim` server as a child process, in a private directory of its
// own. Header only; POSIX.
//
//   tqx::test::SimProcess sim({"--card", "5", "--card", "3"});
//   ASSERT_TRUE(sim.ready()) << sim.error();
//   sim.useInThisProcess();          // the library now finds exactly these cards
//   ... TQX5903_CreateDevice(0) ...
//   sim.kill();                      // the cards vanish at once (SIGKILL)
//   EXPECT_EQ(sim.stop(), 0);        // or: SIGTERM, sockets removed, exit status
//
// The private directory (root()) holds runtime/ (the server's
// XDG_RUNTIME_DIR, where the card sockets are), config/, home/ and the
// server's standard error in sim.stderr. The server runs with root() as its
// working directory and is killed when the thread that started it ends (so
// a crashed test leaves no server behind; start it on the thread that
// outlives its use). The destructor stops the server and removes the
// directory.
//
// The tool's path: the constructor's second argument, else the compile
// definition TQX_TOOL_PATH, else "tqx5903" on PATH.
//
// Thread safety: one thread makes, uses and destroys a SimProcess. Several
// SimProcess objects (in one or in many processes) never share a directory,
// so tests using them may run in parallel.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace tqx::test {

#ifdef TQX_TOOL_PATH
inline constexpr const char* kSimTool = TQX_TOOL_PATH;
#else
inline constexpr const char* kSimTool = "tqx5903";
#endif

// In a child just forked from `parent`, before exec: the child dies with the
// thread that started it, never outlives a parent that is already gone, and
// runs with no signal blocked (a blocked mask would survive the exec).
inline void tieChildToParent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

class SimProcess {
public:
    // Starts `TOOL sim ARGS...` and waits up to 10 s for its "ready" line.
    // On failure ready() is false and error() says why (with the server's
    // standard error).
    explicit SimProcess(std::vector<std::string> simArgs, std::string tool = kSimTool) {
        if (!makeRoot()) return;
        start(std::move(simArgs), std::move(tool));
    }

    // Only the private directory, for a process whose cards are already
    // there (the emulated USB bus that runs it): no server is started, and
    // running() is false.
    struct DirectoriesOnly {};
    explicit SimProcess(DirectoriesOnly) { ready_ = makeRoot(); }

    ~SimProcess() {
        stop();
        if (!root_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(root_, ignored);
        }
    }

    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    bool ready() const { return ready_; }
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    const std::string& root() const { return root_; }
    std::string runtimeDir() const { return root_ + "/runtime"; }
    std::string cardDir() const { return root_ + "/runtime/tqx5903"; }
    std::string configDir() const { return root_ + "/config"; }
    std::string homeDir() const { return root_ + "/home"; }

    // Points this process at the private directory: XDG_RUNTIME_DIR (where
    // the library looks for cards), XDG_CONFIG_HOME and HOME (where it keeps
    // settings), and the working directory (where it writes its error log
    // at unload).
    void useInThisProcess() const {
        ::setenv("XDG_RUNTIME_DIR", runtimeDir().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", configDir().c_str(), 1);
        ::setenv("HOME", homeDir().c_str(), 1);
        [[maybe_unused]] const int ignored = ::chdir(root_.c_str());
    }

    // Only the card place: this process finds these cards, its settings and
    // working directory stay where they are.
    void useCardsInThisProcess() const { ::setenv("XDG_RUNTIME_DIR", runtimeDir().c_str(), 1); }

    // Environment entries for another child process that should use these
    // cards ("XDG_RUNTIME_DIR=...", "XDG_CONFIG_HOME=...", "HOME=...").
    std::vector<std::string> environment() const {
        return {"XDG_RUNTIME_DIR=" + runtimeDir(), "XDG_CONFIG_HOME=" + configDir(), "HOME=" + homeDir()};
    }

    // Sends `signal` (SIGKILL by default: the server ends without removing
    // its sockets) and reaps the process. Returns its wait status.
    int kill(int signal = SIGKILL) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, signal);
        return reap(std::chrono::seconds(10));
    }

    // SIGTERM, then waits up to 5 s (SIGKILL after that). Returns the exit
    // status, or -1 when the server did not exit normally or was not running.
    int stop() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = reap(std::chrono::seconds(5));
        if (status == -1 && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap(std::chrono::seconds(5));
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The server's standard error so far.
    std::string stderrText() const {
        std::ifstream in(root_ + "/sim.stderr");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    bool makeRoot() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/tqx-sim-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            error_ = "mkdtemp: " + std::string(std::strerror(errno));
            return false;
        }
        root_ = pattern;  // mode 0700
        for (const char* sub : {"/runtime", "/config", "/home"}) {
            if (::mkdir((root_ + sub).c_str(), 0700) != 0) {
                error_ = "mkdir: " + std::string(std::strerror(errno));
                return false;
            }
        }
        return true;
    }

    void start(std::vector<std::string> simArgs, std::string tool) {
        // Everything the child needs is made before fork: after it, only
        // async-signal-safe calls until exec.
        std::vector<std::string> args{tool, "sim"};
        args.insert(args.end(), simArgs.begin(), simArgs.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            if (entry.starts_with("XDG_RUNTIME_DIR=") || entry.starts_with("XDG_CONFIG_HOME=") ||
                entry.starts_with("HOME="))
                continue;
            env.emplace_back(entry);
        }
        for (auto& e : environment()) env.push_back(e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string errPath = root_ + "/sim.stderr";
        const bool searchPath = tool.find('/') == std::string::npos;

        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            error_ = "pipe: " + std::string(std::strerror(errno));
            return;
        }
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) {
            error_ = "fork: " + std::string(std::strerror(errno));
            ::close(out[0]);
            ::close(out[1]);
            return;
        }
        if (pid_ == 0) {
            tieChildToParent(parent);
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err >= 0) ::dup2(err, 2);
            ::dup2(out[1], 1);
            if (::chdir(root_.c_str()) != 0) ::_exit(127);
            if (searchPath) {
                // execvpe is a GNU extension; set environ for execvp.
                environ = envp.data();
                ::execvp(argv[0], argv.data());
            } else {
                ::execve(argv[0], argv.data(), envp.data());
            }
            ::_exit(127);
        }
        ::close(out[1]);
        ready_ = waitForReady(out[0]);
        ::close(out[0]);
        if (!ready_) {
            error_ = "tqx5903 sim did not become ready: " + stderrText();
            kill();
        }
    }

    bool waitForReady(int fd) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string line;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            char c;
            const ssize_t got = ::read(fd, &c, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            if (c != '\n') {
                line.push_back(c);
                continue;
            }
            if (line == "ready") return true;
            line.clear();
        }
    }

    // The wait status, or -1 when the process did not end in time.
    int reap(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return status;
            }
            if (r < 0 && errno == ECHILD) {
                pid_ = -1;
                return -1;
            }
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::string root_;
    std::string error_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace tqx::test
