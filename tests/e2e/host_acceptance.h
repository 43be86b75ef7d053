// Shared pieces of the end-to-end host tests: the real shared library,
// virtual cards served by `tqx5903 sim` in another process, a child program
// that runs as a process of its own (host_os.h, one per platform:
// linux/host_os.h, windows/host_os.h), and small helpers for what a user's
// program sees (log lookups, file contents, the default record).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TQX5903.h"
#include "testkit/scan_record.h"
#include "tests/e2e/served_cards.h"
#include "tests/e2e/sim_process.h"
// The platform's pieces: ChildProcess and what differs between the systems.
#include "host_os.h"

namespace tqx::test::host {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

inline TQX5903_HANDLE handleFrom(std::intptr_t value) { return reinterpret_cast<TQX5903_HANDLE>(value); }

// GetLastErrorEx's text for `function`, and its result.
inline std::string lookup(const char* function, std::uint32_t* lastError = nullptr) {
    char buffer[256];
    std::memset(buffer, 0x55, sizeof buffer);
    const std::uint32_t code = TQX5903_GetLastErrorEx(function, buffer);
    if (lastError != nullptr) *lastError = code;
    return buffer;
}

inline std::string contentsOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void putContents(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// host_child (tests/e2e/host_child.c), or another program, as a child
// process in `cwd`, with this process's environment; its standard input is a
// pipe that the test writes and closes, its standard output is collected.
class Child {
public:
    Child(const std::vector<std::string>& args, const fs::path& cwd, const std::string& program = TQX_HOST_CHILD_PATH)
        : process_(program, args, cwd) {}

    void write(const std::string& bytes) { process_.write(bytes); }
    void closeInput() { process_.closeInput(); }
    // The next line of its output (without the newline), or "" at its end.
    std::string line() {
        std::string text;
        for (char c; process_.read(c);) {
            if (c == '\n') return text;
            text.push_back(c);
        }
        return text;
    }
    // Closes its input, reads the rest of its output and gives its exit
    // status (-1 when it did not exit normally).
    int finish(std::string* rest = nullptr) {
        closeInput();
        std::string all;
        for (std::string l; !(l = line()).empty();) all += l + "\n";
        if (rest != nullptr) *rest = all;
        return process_.wait();
    }

private:
    ChildProcess process_;
};

// The library's default record (channels 0-1 at 25 kS/s).
inline ADPara defaults() { return scanRecord(0, 1, 25000); }

// A started server whose cards this process uses, in its private directory;
// cards that vanish during a test are released without a check.
class HostTest : public tqx::test::ServedCardsTest {
protected:
    HostTest() { releasesMustSucceed_ = false; }
    std::string storePath() const { return sim_->configDir() + "/Quorvane/TQX5903.sqlite3"; }
    fs::path path(const std::string& name) const { return fs::path(sim_->root()) / name; }
    fs::path makeDir(const std::string& name) const {
        fs::create_directories(path(name));
        return path(name);
    }

private:
    PrivateSettings settings_;
};

}  // namespace tqx::test::host
