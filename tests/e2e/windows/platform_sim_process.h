// The private place of a SimProcess on Windows (the interface is in
// tests/e2e/sim_process.h): the card place of a program is its LOCALAPPDATA,
// so the server runs with LOCALAPPDATA (and APPDATA and USERPROFILE) inside
// root(), and a program that sets the same finds exactly these cards. The
// server's standard input is a pipe that stop() closes, which is how
// `tqx5903 sim` is told to end; it also ends when this process ends. Header
// only.
//
// The tool's path: the SimProcess constructor's second argument, else the
// compile definition TQX_TOOL_PATH, else "tqx5903.exe" on PATH; a Unix path
// is run as its Wine path.
#pragma once

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/windows/win32.h"
#include "tests/e2e/windows/wine_path.h"

namespace tqx::test {

// The tool on PATH, when the build names none (tests/e2e/sim_process.h).
inline constexpr const char* kDefaultSimTool = "tqx5903.exe";

class SimPlace {
public:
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

    // Environment entries for another process that should use these cards.
    std::vector<std::string> environment() const {
        return {"LOCALAPPDATA=" + runtimeDir(), "APPDATA=" + configDir(), "USERPROFILE=" + homeDir()};
    }

protected:
    static std::string toolPath(const std::string& tool) { return winePath(tool); }
    std::string stderrPath() const { return root_ + "\\sim.stderr"; }

    // Makes the directory; false with the reason in `error`.
    bool makeRoot(std::string& error) {
        static std::atomic<unsigned> serial{0};
        std::error_code failed;
        const auto temp = std::filesystem::temp_directory_path(failed);
        if (failed) {
            error = "no temporary directory: " + failed.message();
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
                    error = "CreateDirectory: " + std::to_string(GetLastError());
                    return false;
                }
            }
            return true;
        }
        error = "no private directory in " + temp.string();
        return false;
    }

    void removeRoot() {
        if (root_.empty()) return;
        // A directory that is this process's working directory cannot go.
        std::error_code ignored;
        const auto cwd = std::filesystem::current_path(ignored).lexically_normal().string();
        const auto root = std::filesystem::path(root_).lexically_normal().string();
        if (startsWithNoCase(cwd, root))
            std::filesystem::current_path(std::filesystem::temp_directory_path(ignored), ignored);
        std::filesystem::remove_all(root_, ignored);
    }

private:
    static bool startsWithNoCase(const std::string& text, const std::string& prefix) {
        if (text.size() < prefix.size()) return false;
        return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        });
    }

    std::string root_;
};

}  // namespace tqx::test
