// The Linux pieces of the end-to-end host tests: a child process on pipes,
// and the few checks whose form is the system's own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "TQX5903.h"

extern char** environ;

namespace tqx::test::host {

// A program run as a child process in `cwd`, with this process's
// environment, its standard input and output on pipes (the Child of
// host_acceptance.h). Killed (SIGKILL) if still running when it goes.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& cwd) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        if (posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~ChildProcess() {
        closeInput();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void write(const std::string& bytes) {
        if (in_ >= 0) [[maybe_unused]] auto n = ::write(in_, bytes.data(), bytes.size());
    }
    void closeInput() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    // The next byte of its output; false at its end.
    bool read(char& c) { return out_ >= 0 && ::read(out_, &c, 1) == 1; }
    // Waits for its end: its exit status, or -1 when it did not exit
    // normally.
    int wait() {
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

// A descriptor of the process that the library did not make (/dev/null),
// passed where the library wants one of its handles.
class ForeignHandle {
public:
    ForeignHandle() : fd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}
    ~ForeignHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    ForeignHandle(const ForeignHandle&) = delete;
    ForeignHandle& operator=(const ForeignHandle&) = delete;
    bool made() const { return fd_ > 0; }
    TQX5903_HANDLE handle() const { return reinterpret_cast<TQX5903_HANDLE>(static_cast<std::intptr_t>(fd_)); }
    // Still open, with its flags as they were.
    bool untouched() const { return fcntl(fd_, F_GETFD) == FD_CLOEXEC; }

private:
    int fd_;
};

// An event of the program's own, made with the system's call (an eventfd
// the library did not make), set or unset from the start.
class ProgramEvent {
public:
    explicit ProgramEvent(bool set) : fd_(eventfd(set ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~ProgramEvent() {
        if (fd_ >= 0) ::close(fd_);
    }
    ProgramEvent(const ProgramEvent&) = delete;
    ProgramEvent& operator=(const ProgramEvent&) = delete;
    bool made() const { return fd_ >= 0; }
    // Takes its setting: true when it was set.
    bool take() const {
        std::uint64_t count = 0;
        return ::read(fd_, &count, sizeof count) == sizeof count;
    }

private:
    int fd_;
};

// The free bytes of the volume that holds `dir`, all of them (also those
// kept for the administrator); -1 when the system cannot tell.
inline std::int64_t totalFreeBytes(const std::filesystem::path& dir) {
    struct statvfs vfs {};
    if (statvfs(dir.c_str(), &vfs) != 0) return -1;
    return static_cast<std::int64_t>(vfs.f_bfree) * static_cast<std::int64_t>(vfs.f_frsize);
}

// What host_child prints for "waitinput kbhit getch getch kbhit getch" once
// "ab" has been written to its standard input and that input closed: without
// a terminal the keys are the bytes of standard input.
inline constexpr const char* kKeysOfPipedInput = "kbhit 1\ngetch 97\ngetch 98\nkbhit 0\ngetch -1\n";

// The test's own settings: the store file in the server's private
// configuration directory is already this test's alone.
struct PrivateSettings {};

// The settings store as rows "section|name" -> value ("i:N" or "t:TEXT"):
// the SQLite file at `storePath`, looked at with SQLite directly, as a user
// would with the sqlite3 command line.
using Rows = std::map<std::string, std::string>;

inline Rows storeRows(const std::string& storePath) {
    Rows rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(storePath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT section, name, value FROM entries", -1, &s, nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) {
                const std::string key = std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) +
                                        "|" + reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
                rows[key] = sqlite3_column_type(s, 2) == SQLITE_INTEGER
                                ? "i:" + std::to_string(sqlite3_column_int64(s, 2))
                                : "t:" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 2)));
            }
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return rows;
}

// The last error of an open of the empty path: the system's own code
// (ENOENT).
inline constexpr unsigned kEmptyPathOpenError = 2;

}  // namespace tqx::test::host
