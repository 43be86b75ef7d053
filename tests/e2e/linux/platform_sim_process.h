// The private place of a SimProcess on Linux (the interface is in
// tests/e2e/sim_process.h): a temporary directory holding runtime/ (the
// server's XDG_RUNTIME_DIR, where the card sockets are), config/, home/ and
// the server's standard error in sim.stderr. Header only; POSIX.
//
// The tool's path: the SimProcess constructor's second argument, else the
// compile definition TQX_TOOL_PATH, else "tqx5903" on PATH.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace tqx::test {

// The tool on PATH, when the build names none (tests/e2e/sim_process.h).
inline constexpr const char* kDefaultSimTool = "tqx5903";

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

class SimPlace {
public:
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

protected:
    static std::string toolPath(const std::string& tool) { return tool; }
    std::string stderrPath() const { return root_ + "/sim.stderr"; }

    // Makes the directory; false with the reason in `error`.
    bool makeRoot(std::string& error) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/tqx-sim-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            error = "mkdtemp: " + std::string(std::strerror(errno));
            return false;
        }
        root_ = pattern;  // mode 0700
        for (const char* sub : {"/runtime", "/config", "/home"}) {
            if (::mkdir((root_ + sub).c_str(), 0700) != 0) {
                error = "mkdir: " + std::string(std::strerror(errno));
                return false;
            }
        }
        return true;
    }

    void removeRoot() {
        if (root_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

private:
    std::string root_;
};

}  // namespace tqx::test
