// A `tqx5903 sim` server as a process of its own, in a private card place,
// for tests and benchmarks that drive the real library against virtual
// cards, started by launch/sim_server.h. The build picks the platform's
// private place (SimPlace) from its include path: tests/e2e/linux (cards on
// sockets in a private XDG_RUNTIME_DIR) or tests/e2e/windows (tqx5903.exe
// sim, cards on named pipes of a private LOCALAPPDATA). What both offer:
//
//   tqx::test::SimProcess sim({"--card", "5", "--card", "3"});
//   ASSERT_TRUE(sim.ready()) << sim.error();
//   sim.useInThisProcess();          // the library now finds exactly these cards
//   ... TQX5903_CreateDevice(0) ...
//   EXPECT_EQ(sim.stop(), 0);        // the server ends cleanly: its exit status
//
//   SimProcess(args[, tool])         starts the server, waits for its "ready"
//   SimProcess(DirectoriesOnly{})    only the private place, no server
//   ready(), error()                 whether it started, and why not
//   running(), stop(), kill()        the server's life (kill: its cards
//                                    vanish without a goodbye)
//   stderrText()                     the server's standard error
//   root()                           the private directory (the server's
//                                    working directory)
//   runtimeDir()                     where the library finds the cards
//   configDir(), homeDir()           the per-user directories (Linux:
//                                    XDG_CONFIG_HOME, HOME; Windows: APPDATA,
//                                    USERPROFILE)
//   useInThisProcess()               this process uses the private place,
//                                    and root() as its working directory
//   useCardsInThisProcess()          this process finds these cards, the
//                                    rest of its environment kept
//   environment()                    "NAME=value" entries for another
//                                    process that should use these cards
//
// Linux alone also has pid() and cardDir().
// The destructor stops the server and removes the directory. One thread
// makes, uses and destroys a SimProcess; several never share a directory,
// so tests using them may run in parallel.
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "launch/sim_server.h"
#include "platform_sim_process.h"

namespace tqx::test {

#ifdef TQX_TOOL_PATH
inline constexpr const char* kSimTool = TQX_TOOL_PATH;
#else
inline constexpr const char* kSimTool = kDefaultSimTool;
#endif

class SimProcess : public SimPlace {
public:
    // Starts `TOOL sim ARGS...` and waits up to 10 s for its "ready" line.
    // On failure ready() is false and error() says why (with the server's
    // standard error).
    explicit SimProcess(std::vector<std::string> simArgs, std::string tool = kSimTool) {
        if (!makeRoot(error_)) return;
        launch::SimServerOptions options;
        options.tool = toolPath(tool);
        options.args = std::move(simArgs);
        options.environment = environment();
        options.workingDirectory = root();
        options.stderrFile = stderrPath();
        try {
            server_ = std::make_unique<launch::SimServer>(options);
            ready_ = true;
        } catch (const launch::LaunchError& failure) {
            error_ = std::string(failure.what()) + ": " + stderrText();
        }
    }

    // Only the private directory, for a process whose cards are already
    // there (the emulated USB bus that runs it): no server is started, and
    // running() is false.
    struct DirectoriesOnly {};
    explicit SimProcess(DirectoriesOnly) { ready_ = makeRoot(error_); }

    ~SimProcess() {
        stop();
        removeRoot();
    }

    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    bool ready() const { return ready_; }
    const std::string& error() const { return error_; }
    bool running() const { return server_ && server_->running(); }
    // The server's process ID (Linux).
    auto pid() const { return server_ ? server_->processId() : -1; }

    // Asks the server to end (SIGTERM, or its standard input closed) and
    // waits up to 5 s (then ends it). Returns its exit status, or -1 when it
    // did not end by itself or was not running.
    int stop() { return server_ ? server_->stop() : -1; }

    // Ends the server at once: its cards vanish without a goodbye.
    void kill() {
        if (server_) server_->kill();
    }

    // The server's standard error so far.
    std::string stderrText() const {
        std::ifstream in(stderrPath(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string error_;
    std::unique_ptr<launch::SimServer> server_;
    bool ready_ = false;
};

}  // namespace tqx::test
