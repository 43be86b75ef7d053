// Runs a program as a child process with a given environment and working
// directory, and collects its exit status, standard output and standard
// error. Header only; POSIX.
//
//   ProgramRun run({"/path/tqx5903", "di", "--card", "1"}, env, cwd);
//   run.finish();                 // waits (kills it after the time limit)
//   EXPECT_EQ(run.status(), 0) << run.err();
//
// Thread safety: one thread makes, uses and destroys a ProgramRun.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/sim_process.h"

namespace tqx::test {

// What a finished program left: exit status (128 + signal when killed),
// standard output and error, and all of it for failure messages.
struct Outcome {
    int code = -1;
    std::string stdoutText, stderrText, all;
    int status() const { return code; }
    const std::string& out() const { return stdoutText; }
    const std::string& err() const { return stderrText; }
    const std::string& transcript() const { return all; }
};

class ProgramRun {
public:
    // Starts argv[0] (a path) with `environment` as its whole environment.
    ProgramRun(std::vector<std::string> argv, std::vector<std::string> environment, std::string cwd)
        : argv_(std::move(argv)), env_(std::move(environment)), cwd_(std::move(cwd)) {
        start();
    }
    ~ProgramRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int ignored;
            ::waitpid(pid_, &ignored, 0);
        }
        for (int fd : {out_, err_})
            if (fd >= 0) ::close(fd);
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // Sends a signal to the running program.
    void signal(int number) const {
        if (pid_ > 0) ::kill(pid_, number);
    }

    // Reads its output until it ends; a program that outlives `limit` is
    // killed (status 128 + 9) so that a hang fails the test instead of
    // stalling it.
    void finish(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out_ >= 0 || err_ >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ::kill(pid_, SIGKILL);
                break;
            }
            pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            const int n = ::poll(fds, 2, static_cast<int>(left.count()));
            if (n < 0 && errno != EINTR) break;
            drain(fds[0], out_, outText_);
            drain(fds[1], err_, errText_);
        }
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    Outcome outcome() const { return Outcome{status_, outText_, errText_, transcript()}; }

    int status() const { return status_; }
    const std::string& out() const { return outText_; }
    const std::string& err() const { return errText_; }
    // For failure messages.
    std::string transcript() const {
        std::string line;
        for (const auto& a : argv_) line += a + " ";
        return line + "\n--- exit " + std::to_string(status_) + "\n--- stdout:\n" + outText_ +
               "--- stderr:\n" + errText_;
    }

private:
    void start() {
        std::vector<char*> argv, envp;
        for (auto& a : argv_) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_) envp.push_back(e.data());
        envp.push_back(nullptr);
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            tieChildToParent(parent);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            const int devNull = ::open("/dev/null", O_RDONLY);
            if (devNull >= 0) ::dup2(devNull, 0);
            if (::chdir(cwd_.c_str()) != 0) ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }

    static void drain(const pollfd& p, int& fd, std::string& text) {
        if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
        char chunk[4096];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            ::close(fd);
            fd = -1;
        }
    }

    std::vector<std::string> argv_, env_;
    std::string cwd_;
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    int status_ = -1;
    std::string outText_, errText_;
};

}  // namespace tqx::test
