// A `tqx5903 sim` server as a child process, started and waited for until it
// says "ready", which it does once every card it serves accepts
// connections. The tool's --simulate, the benchmarks and the end-to-end
// tests start their virtual cards this way.
//
//   launch::SimServerOptions options;
//   options.tool = "build/tqx5903";
//   options.args = {"--card", "5"};
//   options.environment = {"XDG_RUNTIME_DIR=/tmp/private"};
//   launch::SimServer server(options);  // throws a LaunchError if it does not come up
//   ...
//   server.stop();                      // the server removes its cards and ends
//
// Thread safety: as for ChildProcess; the server is told to end with the
// thread that started it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "launch/child_process.h"

namespace tqx::launch {

struct SimServerOptions {
    std::string tool;                      // the tqx5903 program (looked up in PATH without a slash)
    std::vector<std::string> args;         // what follows "sim"
    std::vector<std::string> environment;  // "NAME=value" entries over this process's environment
    std::string workingDirectory;          // "" keeps this process's
    std::string stderrFile;                // "" keeps this process's standard error; else created
    bool ownProcessGroup = false;          // Ctrl-C on the terminal does not reach it
    int readyTimeoutMs = 10'000;
};

class SimServer {
public:
    // Starts `TOOL sim ARGS...` and waits for its "ready" line. Throws a
    // LaunchError when it cannot be started ("cannot start TOOL: ...") or is
    // not ready in time ("the virtual card did not start"); the server is
    // ended then.
    explicit SimServer(const SimServerOptions& options);
    ~SimServer();  // stop()
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    bool running() const noexcept { return child_.running(); }
    // The POSIX process ID, or the Windows process handle.
    std::intptr_t processId() const noexcept { return child_.processId(); }

    // Asks the server to end (SIGTERM, or its standard input closed) and
    // waits up to graceMs, then ends it. Its exit status, or -1 when it had
    // to be ended or was not running.
    int stop(int graceMs = 5000);
    // Ends the server at once: its cards vanish without a goodbye. What
    // ChildProcess::kill() returns, or -1 when it was not running.
    int kill();

private:
    ChildProcess child_;
};

}  // namespace tqx::launch
