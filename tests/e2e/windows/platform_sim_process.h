// SimProcess on Windows (the interface is in tests/e2e/sim_process.h):
// tqx5903.exe sim as a process of its own, serving its cards on the named
// pipes of a private card place. The card place of a program is its
// LOCALAPPDATA, so the server runs with LOCALAPPDATA (and APPDATA and
// USERPROFILE) inside root(), and a program that sets the same finds exactly
// these cards. The server's standard input is a pipe that stop() closes,
// which is how `tqx5903 sim` is told to end; it also ends when this process
// ends, since its standard input then closes too. Header only.
//
// The tool's path: the constructor's second argument, else the compile
// definition TQX_TOOL_PATH, else "tqx5903.exe" on PATH; a Unix path is run
// as its Wine path.
#pragma once

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/windows/win32.h"
#include "tests/e2e/windows/piped_process.h"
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
        closeHandle(input_);
        closeHandle(output_);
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
    bool running() const { return process_.hProcess != nullptr; }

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
    int stop() {
        if (!running()) return -1;
        closeHandle(input_);
        int code = -1;
        if (WaitForSingleObject(process_.hProcess, 5000) == WAIT_OBJECT_0) {
            DWORD status = 0;
            if (GetExitCodeProcess(process_.hProcess, &status)) code = static_cast<int>(status);
        } else {
            TerminateProcess(process_.hProcess, 9);
            WaitForSingleObject(process_.hProcess, 5000);
        }
        if (drain_.joinable()) drain_.join();
        closeHandle(output_);
        closeHandle(process_.hProcess);
        closeHandle(process_.hThread);
        return code;
    }

    // Ends the server at once (TerminateProcess: its cards vanish without a
    // goodbye) and waits for it. Returns its exit code, or -1 when it was not
    // running.
    int kill() {
        if (!running()) return -1;
        TerminateProcess(process_.hProcess, 9);
        WaitForSingleObject(process_.hProcess, 5000);
        DWORD status = 0;
        const int code = GetExitCodeProcess(process_.hProcess, &status) ? static_cast<int>(status) : -1;
        closeHandle(input_);
        if (drain_.joinable()) drain_.join();
        closeHandle(output_);
        closeHandle(process_.hProcess);
        closeHandle(process_.hThread);
        return code;
    }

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

    static void closeHandle(HANDLE& h) {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = nullptr;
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

    // This process's environment with the per-user places replaced by the
    // private ones, as CreateProcess takes it (sorted, ending in two NULs).
    std::vector<char> environmentBlock() const {
        std::vector<std::string> entries;
        if (char* block = GetEnvironmentStringsA()) {
            for (const char* e = block; *e != '\0'; e += std::strlen(e) + 1) {
                const std::string entry(e);
                if (startsWithNoCase(entry, "LOCALAPPDATA=") || startsWithNoCase(entry, "APPDATA=") ||
                    startsWithNoCase(entry, "USERPROFILE="))
                    continue;
                entries.push_back(entry);
            }
            FreeEnvironmentStringsA(block);
        }
        entries.push_back("LOCALAPPDATA=" + runtimeDir());
        entries.push_back("APPDATA=" + configDir());
        entries.push_back("USERPROFILE=" + homeDir());
        std::sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
            return _stricmp(a.c_str(), b.c_str()) < 0;
        });
        std::vector<char> block;
        for (const auto& e : entries) block.insert(block.end(), e.c_str(), e.c_str() + e.size() + 1);
        block.push_back('\0');
        return block;
    }

    void start(const std::vector<std::string>& simArgs, const std::string& tool) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE errFile = CreateFileA((root_ + "\\sim.stderr").c_str(), GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        std::string command = quotedArgument(winePath(tool)) + " sim";
        for (const auto& a : simArgs) command += " " + quotedArgument(a);
        const std::vector<char> environment = environmentBlock();
        PipedStart how;
        how.directory = root_.c_str();
        how.environment = environment.data();
        how.error = errFile != INVALID_HANDLE_VALUE ? errFile : nullptr;
        PipedProcess piped;
        const bool started = startPiped(command, how, piped);
        const DWORD startError = GetLastError();
        closeHandle(errFile);
        if (!started) {
            error_ = "CreateProcess " + command + ": " + std::to_string(startError);
            return;
        }
        input_ = piped.input;
        output_ = piped.output;
        process_ = piped.process;
        ready_ = waitForReady();
        if (!ready_) {
            error_ = "tqx5903 sim did not become ready: " + stdoutText() + stderrText();
            if (running()) {
                TerminateProcess(process_.hProcess, 9);
                stop();
            }
            return;
        }
        // Whatever the server still writes is read, so that it never blocks
        // on a full pipe.
        drain_ = std::thread([this] {
            while (readSome()) {
            }
        });
    }

    bool readSome() {
        char chunk[512];
        DWORD n = 0;
        if (!ReadFile(output_, chunk, sizeof chunk, &n, nullptr) || n == 0) return false;
        std::lock_guard<std::mutex> lock(outputMutex_);
        stdout_.append(chunk, n);
        return true;
    }

    std::string stdoutText() {
        std::lock_guard<std::mutex> lock(outputMutex_);
        return stdout_;
    }

    bool waitForReady() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(outputMutex_);
                // A line "ready" (its end "\r\n" in text mode).
                for (std::size_t at = stdout_.find("ready"); at != std::string::npos;
                     at = stdout_.find("ready", at + 1)) {
                    const std::size_t end = at + 5;
                    if ((at == 0 || stdout_[at - 1] == '\n') && end < stdout_.size() &&
                        (stdout_[end] == '\r' || stdout_[end] == '\n'))
                        return true;
                }
            }
            DWORD available = 0;
            if (!PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr)) return false;  // it ended
            if (available > 0) {
                if (!readSome()) return false;
                continue;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            Sleep(2);
        }
    }

    std::string root_;
    std::string error_;
    PROCESS_INFORMATION process_{};
    HANDLE input_ = nullptr, output_ = nullptr;
    std::thread drain_;
    std::mutex outputMutex_;
    std::string stdout_;
    bool ready_ = false;
};

}  // namespace tqx::test
