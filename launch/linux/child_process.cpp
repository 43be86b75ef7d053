// Child processes on Linux: fork and exec, standard output through a pipe
// when it is captured, a pipe that reports a failed exec.
#include "launch/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace tqx::launch {
namespace {

int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 255;
}

void closeFd(std::intptr_t& fd) {
    if (fd >= 0) ::close(static_cast<int>(fd));
    fd = -1;
}

pid_t asPid(std::intptr_t pid) { return static_cast<pid_t>(pid); }

// Only async-signal-safe calls are allowed between fork and exec; the child
// reports a failure to its parent by writing errno into `report`.
[[noreturn]] void failChild(int report) {
    const int error = errno;
    [[maybe_unused]] ssize_t ignored = ::write(report, &error, sizeof error);
    _exit(127);
}

[[noreturn]] void execChild(char* const* argv, char* const* envp, const ChildOptions& options, int report,
                            int stdoutWrite, pid_t parent) {
    auto fail = [report]() { failChild(report); };
    if (options.endWithParent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail();
        if (::getppid() != parent) _exit(0);  // the parent is already gone
    }
    if (options.ownProcessGroup && ::setpgid(0, 0) != 0) fail();
    if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) fail();
    if (stdoutWrite >= 0 && ::dup2(stdoutWrite, STDOUT_FILENO) < 0) fail();
    if (!options.stderrFile.empty()) {
        const int err = ::open(options.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) fail();
    }
    // The tool blocks some signals in its threads; the child starts clean.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (envp != nullptr) ::execvpe(argv[0], argv, envp);
    else ::execvp(argv[0], argv);
    failChild(report);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (argv.empty()) throw LaunchError("no program to start");
    std::vector<char*> cargv;
    for (const auto& arg : argv) cargv.push_back(const_cast<char*>(arg.c_str()));
    cargv.push_back(nullptr);
    // Made before fork: after it, only async-signal-safe calls until exec.
    std::vector<std::string> environment;
    std::vector<char*> envp;
    if (!options.environment.empty()) {
        std::vector<std::string> own;
        for (char** e = environ; *e != nullptr; ++e) own.emplace_back(*e);
        environment = mergedEnvironment(own, options.environment, false);
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
    }

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        throw LaunchError("cannot start " + argv[0] + ": " + std::strerror(errno));
    int out[2] = {-1, -1};
    if (options.captureStdout && ::pipe2(out, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        throw LaunchError("cannot start " + argv[0] + ": " + std::strerror(error));
    }

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) execChild(cargv.data(), envp.empty() ? nullptr : envp.data(), options, report[1], out[1], parent);
    const int forkError = errno;
    ::close(report[1]);
    if (out[1] >= 0) ::close(out[1]);
    if (pid < 0) {
        ::close(report[0]);
        if (out[0] >= 0) ::close(out[0]);
        throw LaunchError("cannot start " + argv[0] + ": " + std::strerror(forkError));
    }

    // The report pipe closes on a successful exec; otherwise it carries errno.
    int childError = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof childError)) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (out[0] >= 0) ::close(out[0]);
        std::string reason = std::strerror(childError);
        if (childError == ENOENT) reason = "not found (is it installed?)";
        throw LaunchError("cannot start " + argv[0] + ": " + reason);
    }
    pid_ = pid;
    stdoutFd_ = out[0];
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && status_ < 0) terminate();
    closeFd(stdoutFd_);
}

bool ChildProcess::readLine(std::string& line, int timeoutMs) {
    if (stdoutFd_ < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd poller{static_cast<int>(stdoutFd_), POLLIN, 0};
        const int ready = ::poll(&poller, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char chunk[256];
        const ssize_t got = ::read(static_cast<int>(stdoutFd_), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        pending_.append(chunk, static_cast<std::size_t>(got));
    }
}

int ChildProcess::wait() {
    if (status_ >= 0 || pid_ <= 0) return status_;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(asPid(pid_), &status, 0);
    } while (done < 0 && errno == EINTR);
    status_ = done == pid_ ? decodeStatus(status) : 255;
    return status_;
}

std::optional<int> ChildProcess::waitFor(int timeoutMs) {
    if (status_ >= 0 || pid_ <= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(asPid(pid_), &status, WNOHANG);
        if (done == pid_) return status_ = decodeStatus(status);
        if (done < 0 && errno != EINTR) return status_ = 255;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ChildProcess::askToEnd() {
    if (status_ < 0 && pid_ > 0) ::kill(asPid(pid_), SIGTERM);
}

int ChildProcess::kill() {
    if (status_ >= 0 || pid_ <= 0) return status_;
    ::kill(asPid(pid_), SIGKILL);
    return wait();
}

}  // namespace tqx::launch
