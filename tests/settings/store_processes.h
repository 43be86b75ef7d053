// Other processes at a settings store, for the store's tests: a child's
// findings, and a store that another process holds locked.
#pragma once

#include <poll.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace tqx::testing {

// The child's findings, one bit each; 0 when all held (77 for a skip).
inline int waitForChild(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// A child process that holds the store at `file` exclusively locked (an
// open write transaction in exclusive locking mode) until release() or
// two minutes at most. locked() says whether it got the lock.
class StoreLockedElsewhere {
public:
    explicit StoreLockedElsewhere(const std::string& file) {
        int locked[2], release[2];
        if (pipe(locked) != 0) return;
        if (pipe(release) != 0) {
            close(locked[0]);
            close(locked[1]);
            return;
        }
        child_ = fork();
        if (child_ == 0) {
            close(locked[0]);
            close(release[1]);
            sqlite3* db = nullptr;
            if (sqlite3_open(file.c_str(), &db) != SQLITE_OK ||
                sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; UPDATE entries SET value = value",
                             nullptr, nullptr, nullptr) != SQLITE_OK)
                _exit(1);
            (void)!write(locked[1], "L", 1);
            char c;
            pollfd p{release[0], POLLIN, 0};
            poll(&p, 1, 120000);  // until released, or two minutes at most
            (void)!read(release[0], &c, 1);
            _exit(0);
        }
        close(locked[1]);
        close(release[0]);
        release_ = release[1];
        char c = 0;
        locked_ = child_ > 0 && read(locked[0], &c, 1) == 1;
        close(locked[0]);
    }
    ~StoreLockedElsewhere() { release(); }
    StoreLockedElsewhere(const StoreLockedElsewhere&) = delete;
    StoreLockedElsewhere& operator=(const StoreLockedElsewhere&) = delete;

    bool locked() const { return locked_; }

    // Lets the lock go; the child's exit status (0 when it held the lock).
    int release() {
        if (release_ >= 0) close(release_);
        release_ = -1;
        if (child_ <= 0) return -1;
        const int status = waitForChild(child_);
        child_ = -1;
        return status;
    }

private:
    pid_t child_ = -1;
    int release_ = -1;
    bool locked_ = false;
};

}  // namespace tqx::testing
