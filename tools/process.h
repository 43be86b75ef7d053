// Child processes of the tool (the private virtual card, gnuplot), started
// from an argument vector without a shell (tools/linux/process.cpp,
// tools/windows/process.cpp), so that no file name or other
// user input is ever parsed as a command.
//
// Thread safety: a ChildProcess belongs to one thread. Start children before
// the process has threads of its own, or from a thread that stays alive as
// long as the child is meant to (the child is told to end with it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tqx::tool {

struct ChildOptions {
    std::string workingDirectory;  // "" keeps the tool's
    bool captureStdout = false;    // read it with readLine()
    bool ownProcessGroup = false;  // Ctrl-C on the terminal does not reach it
    bool endWithParent = false;    // ended if the tool dies first
    std::string stderrFile;        // "" keeps the tool's standard error; else created (0600)
};

class ChildProcess {
public:
    // Starts argv[0] (looked up in PATH when it has no slash) with the
    // arguments argv[1...]. Throws a ToolError when it cannot be started,
    // naming the program and the reason (for instance that it is not
    // installed).
    ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options);
    ~ChildProcess();  // ends the child (terminate) if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads one line of the child's standard output, without its newline.
    // False at end of output or when timeoutMs pass without a whole line.
    bool readLine(std::string& line, int timeoutMs);

    // Waits for the child to end; its exit status, or 128 + the signal that
    // ended it.
    int wait();

    // Asks the child to end (SIGTERM on POSIX; on Windows its standard
    // input, a pipe the tool holds, is closed), waits up to graceMs, then
    // kills it.
    // Returns what wait() returns.
    int terminate(int graceMs = 3000);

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

}  // namespace tqx::tool
