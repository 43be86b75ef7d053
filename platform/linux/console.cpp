// The console keyboard on Linux: termios on standard input, switched to
// non-canonical input without echo only while a call runs.
#include "platform/console.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/linux/thread_end.h"

namespace tqx::platform {

namespace {

// One switch of the terminal shared by every call running at the moment:
// the first call saves the settings and switches, the last one restores.
class KeyboardMode {
public:
    KeyboardMode() {
        std::lock_guard lock(mutex());
        if (users()++ > 0) return;
        switched() = false;
        termios& saved = savedSettings();
        if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &saved) != 0) return;
        termios keys = saved;
        keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        keys.c_cc[VMIN] = 1;
        keys.c_cc[VTIME] = 0;
        switched() = ::tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0;
    }
    ~KeyboardMode() {
        std::lock_guard lock(mutex());
        if (--users() > 0 || !switched()) return;
        // TCSANOW rather than TCSAFLUSH: keys typed meanwhile stay for the next call.
        ::tcsetattr(STDIN_FILENO, TCSANOW, &savedSettings());
        switched() = false;
    }
    KeyboardMode(const KeyboardMode&) = delete;
    KeyboardMode& operator=(const KeyboardMode&) = delete;

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    // The three below are guarded by mutex().
    static int& users() {
        static int n = 0;
        return n;
    }
    static bool& switched() {
        static bool s = false;
        return s;
    }
    static termios& savedSettings() {
        static termios t{};
        return t;
    }
};

}  // namespace

// A byte that keyWaiting() had to take from an input that cannot be asked
// how much it holds; the next readKey() gives it first. -1: none.
std::atomic<int> gTakenKey{-1};

bool keyWaiting() noexcept {
    KeyboardMode mode;
    if (gTakenKey.load(std::memory_order_acquire) >= 0) return true;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return false;
    // Readable may only mean that a read returns at once: at the end of a
    // pipe or file, or on a hung-up terminal, no key is there. Terminals,
    // pipes and files tell how many bytes wait; other inputs (a device) give
    // up one byte, kept for the next readKey().
    int waiting = 0;
    if (::ioctl(STDIN_FILENO, FIONREAD, &waiting) == 0) return waiting > 0;
    unsigned char byte = 0;
    ssize_t n;
    do {
        n = ::read(STDIN_FILENO, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return false;
    gTakenKey.store(byte, std::memory_order_release);
    return true;
}

std::int32_t readKey() noexcept {
    const int taken = gTakenKey.exchange(-1, std::memory_order_acq_rel);
    if (taken >= 0) return taken;
    KeyboardMode mode;
    // A thread of the library that is being ended stops waiting for a key.
    if (const int endFd = currentThreadEndDescriptor(); endFd >= 0) {
        pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {endFd, POLLIN, 0}};
        int rc;
        do {
            rc = ::poll(p, 2, -1);
        } while (rc < 0 && errno == EINTR);
        if (rc > 0 && (p[1].revents & POLLIN) != 0) return -1;
    }
    unsigned char byte = 0;
    ssize_t n;
    do {
        n = ::read(STDIN_FILENO, &byte, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 ? static_cast<std::int32_t>(byte) : -1;
}

}  // namespace tqx::platform
