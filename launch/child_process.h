// Child processes (the virtual card's server, gnuplot), started from an
// argument vector without a shell, so that no file name or other input is
// ever parsed as a command. The build picks launch/linux or launch/windows.
//
// Thread safety: a ChildProcess belongs to one thread. Start children before
// the process has threads of its own, or from a thread that stays alive as
// long as the child is meant to (the child is told to end with it).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tqx::launch {

// A child that could not be started, or (SimServer) did not come up.
class LaunchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ChildOptions {
    std::string workingDirectory;  // "" keeps the parent's
    bool captureStdout = false;    // read it with readLine()
    bool ownProcessGroup = false;  // Ctrl-C on the terminal does not reach it
    bool endWithParent = false;    // ended if the parent dies first
    std::string stderrFile;        // "" keeps the parent's standard error; else created (0600)
    // "NAME=value" entries that replace or add to the parent's environment.
    std::vector<std::string> environment;
};

class ChildProcess {
public:
    // Starts argv[0] (looked up in PATH when it has no slash) with the
    // arguments argv[1...]. Throws a LaunchError when it cannot be started,
    // naming the program and the reason (for instance that it is not
    // installed).
    ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options);
    ~ChildProcess();  // ends the child (terminate) if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads one line of the child's standard output, without its line end.
    // False at end of output or when timeoutMs pass without a whole line.
    bool readLine(std::string& line, int timeoutMs);

    // Waits for the child to end; its exit status, or 128 + the signal that
    // ended it.
    int wait();
    // The same within timeoutMs; nothing when it still runs then.
    std::optional<int> waitFor(int timeoutMs);

    // Asks the child to end (SIGTERM on POSIX; on Windows its standard
    // input, a pipe the parent holds, is closed) and returns at once.
    void askToEnd();
    // Ends the child at once (SIGKILL, TerminateProcess) and waits for it.
    int kill();
    // askToEnd(), then waits up to graceMs, then kill(). Returns what wait()
    // returns.
    int terminate(int graceMs = 3000);

    bool running() const noexcept { return status_ < 0; }
    // The POSIX process ID, or the Windows process handle.
    std::intptr_t processId() const noexcept { return pid_; }

private:
    // The system's identifiers: POSIX process ID and descriptors, or
    // Windows handles.
    std::intptr_t pid_ = -1;
    std::intptr_t stdoutFd_ = -1;
    std::intptr_t stdinFd_ = -1;
    std::intptr_t job_ = -1;
    int status_ = -1;
    std::string pending_;
};

// Runs a program to its end; its exit status as wait() gives it.
int runProgram(const std::vector<std::string>& argv, const ChildOptions& options = {});

// "NAME=value" entries of `base` without those that `overrides` names, then
// `overrides`; names are compared as the platform compares them.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& base,
                                           const std::vector<std::string>& overrides, bool ignoreCase);

}  // namespace tqx::launch
