// SimProcess on Windows (the interface is in tests/e2e/sim_process.h):
// tqx5903.exe sim as a process of its own, serving its cards on the named
// pipes of a private card place. The card place of a program is its
// LOCALAPPDATA, so the server runs with LOCALAPPDATA (and APPDATA and
// USERPROFILE) inside root(), and a program that sets the same finds exactly
// these cards. The server's standard input is a pipe that stop() closes,
// which is how `tqx5903 sim` is told to end; it also ends when this process
// ends. The server is started by launch/sim_server.h. Header only.
//
// The tool's path: the constructor's second argument, else the compile
// definition TQX_TOOL_PATH, else "tqx5903.exe" on PATH; a Unix path is run
// as its Wine path.
#pragma once

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "launch/sim_server.h"
#include "platform/windows/win32.h"
#include "tests/e2e/windows/wine_path.h"

namespace tqx::test {

#ifdef TQX_TOOL_PATH
inline constexpr const char* kSimTool = TQX_TOOL_PATH;
#else
inline constexpr const char* kSimTool = "tqx5903.exe";
#endif

class SimProcess {
public:
    // Starts `TOOL sim ARGS...` and waits up to 10 s for its "ready" line.
    // On failure ready() is false and error() says why (with the server's
    // output).
    explicit SimProcess(std::vector<std::string> simArgs, std::string tool = kSimTool) {
        if (!makeRoot()) return;
        start(simArgs, tool);
    }

    // Only the private directory: no server is started, running() is false.
    struct DirectoriesOnly {};
    explicit SimProcess(DirectoriesOnly) { ready_ = makeRoot(); }

    ~SimProcess() {
        stop();
        if (root_.empty()) return;
        // A directory that is this process's working directory cannot go.
        std::error_code ignored;
        const auto cwd = std::filesystem::current_path(ignored).lexically_normal().string();
        const auto root = std::filesystem::path(root_).lexically_normal().string();
        if (startsWithNoCase(cwd, root))
            std::filesystem::current_path(std::filesystem::temp_directory_path(ignored), ignored);
        std::filesystem::remove_all(root_, ignored);
    }

    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    bool ready() const { return ready_; }
    const std::string& error() const { return error_; }
    bool running() const { return server_ && server_->running(); }

    const std::string& root() const { return root_; }
    // The card place (the server's and the users' LOCALAPPDATA).
    std::string runtimeDir() const { return root_ + "\\local"; }
    // The roaming application data (APPDATA) and the profile (USERPROFILE).
    std::string configDir() const { return root_ + "\\roaming"; }
    std::string homeDir() const { return root_ + "\\home"; }

    // Points this process at the private directory: its card place, its
    // application-data directories and profile, and its working directory
    // (where the library writes its error log at unload).
    void useInThisProcess() const {
        useCardsInThisProcess();
        _putenv_s("APPDATA", configDir().c_str());
        _putenv_s("USERPROFILE", homeDir().c_str());
        SetCurrentDirectoryA(root_.c_str());
    }
    // Only the card place: this process finds these cards.
    void useCardsInThisProcess() const { _putenv_s("LOCALAPPDATA", runtimeDir().c_str()); }

    // Closes the server's standard input and waits up to 5 s for it to end
    // (then ends it). Returns its exit code, or -1 when it did not end by
    // itself or was not running.
    int stop() { return server_ ? server_->stop() : -1; }

    // Ends the server at once (TerminateProcess: its cards vanish without a
    // goodbye) and waits for it. Returns its exit code, or -1 when it was not
    // running.
    int kill() { return server_ ? server_->kill() : -1; }

    // The server's standard error so far.
    std::string stderrText() const {
        std::ifstream in(root_ + "\\sim.stderr", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    static bool startsWithNoCase(const std::string& text, const std::string& prefix) {
        if (text.size() < prefix.size()) return false;
        return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        });
    }

    bool makeRoot() {
        static std::atomic<unsigned> serial{0};
        std::error_code failed;
        const auto temp = std::filesystem::temp_directory_path(failed);
        if (failed) {
            error_ = "no temporary directory: " + failed.message();
            return false;
        }
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string name = "tqx-sim-" + std::to_string(GetCurrentProcessId()) + "-" +
                                     std::to_string(serial++) + "-" + std::to_string(GetTickCount64() % 100000);
            const std::string candidate = (temp / name).string();
            if (!CreateDirectoryA(candidate.c_str(), nullptr)) continue;
            root_ = candidate;
            for (const char* sub : {"\\local", "\\roaming", "\\home"}) {
                if (!CreateDirectoryA((root_ + sub).c_str(), nullptr)) {
                    error_ = "CreateDirectory: " + std::to_string(GetLastError());
                    return false;
                }
            }
            return true;
        }
        error_ = "no private directory in " + temp.string();
        return false;
    }

    void start(const std::vector<std::string>& simArgs, const std::string& tool) {
        launch::SimServerOptions options;
        options.tool = winePath(tool);
        options.args = simArgs;
        options.environment = {"LOCALAPPDATA=" + runtimeDir(), "APPDATA=" + configDir(),
                               "USERPROFILE=" + homeDir()};
        options.workingDirectory = root_;
        options.stderrFile = root_ + "\\sim.stderr";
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
