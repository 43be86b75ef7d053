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
// working directory and is ended when the thread that started it ends (so
// a crashed test leaves no server behind; start it on the thread that
// outlives its use). The server is started by launch/sim_server.h. The destructor stops the server and removes the
// directory.
//
// The tool's path: the constructor's second argument, else the compile
// definition TQX_TOOL_PATH, else "tqx5903" on PATH.
//
// Thread safety: one thread makes, uses and destroys a SimProcess. Several
// SimProcess objects (in one or in many processes) never share a directory,
// so tests using them may run in parallel.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "launch/sim_server.h"

namespace tqx::test {

#ifdef TQX_TOOL_PATH
inline constexpr const char* kSimTool = TQX_TOOL_PATH;
#else
inline constexpr const char* kSimTool = "tqx5903";
#endif

// In a child just forked from `parent`, before exec: the child dies with the
// thread that started it, never outlives a parent that is already gone, and
// runs with no signal blocked (a blocked mask would survive the exec). For
// the tests' other children; the server is started by launch/.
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
    pid_t pid() const { return server_ ? static_cast<pid_t>(server_->processId()) : -1; }
    bool running() const { return server_ && server_->running(); }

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

    // Ends the server at once: it ends without removing its sockets.
    void kill() {
        if (server_) server_->kill();
    }

    // SIGTERM, then waits up to 5 s (SIGKILL after that). Returns the exit
    // status, or -1 when the server did not exit by itself or was not running.
    int stop() { return server_ ? server_->stop() : -1; }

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
        launch::SimServerOptions options;
        options.tool = std::move(tool);
        options.args = std::move(simArgs);
        options.environment = environment();
        options.workingDirectory = root_;
        options.stderrFile = root_ + "/sim.stderr";
        try {
            server_ = std::make_unique<launch::SimServer>(options);
            ready_ = true;
        } catch (const launch::LaunchError& failure) {
            error_ = std::string(failure.what()) + ": " + stderrText();
        }
    }

    std::string root_;
    std::string error_;
    std::unique_ptr<launch::SimServer> server_;
    bool ready_ = false;
};

}  // namespace tqx::test
