// The console keyboard on Linux: termios on standard input.
//
// The first call that finds a terminal on standard input saves its settings
// and switches it to keys mode (non-canonical input without echo, one byte
// at a time); it stays so until the program ends, so that keys typed between
// two calls are not echoed either. The saved settings come back:
//   - when the library is unloaded or the process exits (a static object's
//     destructor, which runs at both);
//   - on SIGINT, SIGTERM, SIGHUP and SIGQUIT, through handlers installed at
//     the switch for those signals that the program left at their default
//     action; the handler restores the terminal and raises the signal again
//     with the default action, so the program still ends by it;
//   - while the program is stopped by SIGTSTP (Ctrl-Z), when that too is at
//     its default action: the handler restores the terminal, stops, and once
//     continued switches it back. A SIGCONT handler (installed likewise)
//     switches it back after a stop the library did not see (SIGSTOP).
// A handler the program installed itself is never replaced; one the program
// installs later replaces the library's, as it would any other. The
// library's handlers are put back to the default action when it is
// unloaded. Each call checks the mode again: when the program has changed
// the terminal's settings meanwhile (to read a line with echo, say), those
// become the settings to come back to, and keys mode is switched on again.
// A program in the background of its terminal cannot change the terminal's
// settings without being stopped, so kbhit, which never waits, leaves the
// terminal alone there; getch, which waits for the foreground in any case,
// switches it.
#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/linux/thread_end.h"

namespace tqx::platform {

namespace {

constexpr std::array<int, 4> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The switched terminal. Written only under gModeMutex, with gSwitched
// false while the settings change; the signal handlers read them only while
// gSwitched is true.
std::mutex gModeMutex;
std::atomic<bool> gSwitched{false};
int gTerminal = -1;  // our own descriptor of the switched terminal
dev_t gTerminalDevice = 0;
termios gSaved{};  // the settings to come back to
termios gKeys{};   // keys mode
std::atomic<bool> gHandlersInstalled{false};
// The signals whose handler the library installed; written only under
// gModeMutex before gHandlersInstalled is set.
std::array<bool, kEndingSignals.size()> gOwnEnding{};
bool gOwnStop = false;
bool gOwnContinue = false;

bool sameSettings(const termios& a, const termios& b) noexcept {
    if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag || a.c_lflag != b.c_lflag)
        return false;
    for (std::size_t i = 0; i < NCCS; ++i) {
        if (a.c_cc[i] != b.c_cc[i]) return false;
    }
    return true;
}

// The terminal's saved settings back; safe in a signal handler. A program
// in the terminal's background gives back only its own keys mode, should it
// still be in place (the terminal belongs to another program then, which may
// have set its own), and holds SIGTTOU off meanwhile: changing the settings
// from the background would otherwise stop the program where it is, at its
// exit or in the middle of ending by a signal.
void restoreTerminal() noexcept {
    if (!gSwitched.load(std::memory_order_acquire)) return;
    const pid_t foreground = ::tcgetpgrp(gTerminal);
    if (foreground < 0 || foreground == ::getpgrp()) {
        ::tcsetattr(gTerminal, TCSANOW, &gSaved);
        return;
    }
    termios now{};
    if (::tcgetattr(gTerminal, &now) != 0 || !sameSettings(now, gKeys)) return;
    sigset_t stopOnChange, previous;
    sigemptyset(&stopOnChange);
    sigaddset(&stopOnChange, SIGTTOU);
    ::pthread_sigmask(SIG_BLOCK, &stopOnChange, &previous);
    ::tcsetattr(gTerminal, TCSANOW, &gSaved);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Keys mode again, when the program is in the terminal's foreground (in the
// background, setting it would stop the program; the next call does it).
void switchAgain() noexcept {
    if (gSwitched.load(std::memory_order_acquire) && ::tcgetpgrp(gTerminal) == ::getpgrp())
        ::tcsetattr(gTerminal, TCSANOW, &gKeys);
}

// Puts the default action of `signal` in place; safe in a signal handler.
void setDefaultAction(int signal, struct sigaction* previous = nullptr) noexcept {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, previous);
}

extern "C" void onEndingSignal(int signal) {
    const int savedErrno = errno;
    restoreTerminal();
    setDefaultAction(signal);
    // Blocked while this handler runs: it ends the process as it returns.
    ::raise(signal);
    errno = savedErrno;
}

extern "C" void onStop(int signal) {
    const int savedErrno = errno;
    restoreTerminal();
    struct sigaction own {};
    setDefaultAction(signal, &own);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, signal);
    ::raise(signal);
    ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);  // stops here until continued
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    ::sigaction(signal, &own, nullptr);
    switchAgain();
    errno = savedErrno;
}

extern "C" void onContinue(int) {
    const int savedErrno = errno;
    switchAgain();
    errno = savedErrno;
}

// Installs `handler` for `signal` if the program left its default action.
bool installIfDefault(int signal, void (*handler)(int)) noexcept {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) return false;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return false;
    struct sigaction own {};
    own.sa_handler = handler;
    sigemptyset(&own.sa_mask);
    own.sa_flags = SA_RESTART;
    return ::sigaction(signal, &own, nullptr) == 0;
}

// Puts the default action back where the library's handler still is.
void uninstallOwn(int signal, void (*handler)(int)) noexcept {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == handler) setDefaultAction(signal);
}

// REQUIRES: gModeMutex held.
void installHandlers() noexcept {
    if (gHandlersInstalled.load(std::memory_order_relaxed)) return;
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i)
        gOwnEnding[i] = installIfDefault(kEndingSignals[i], onEndingSignal);
    gOwnStop = installIfDefault(SIGTSTP, onStop);
    gOwnContinue = installIfDefault(SIGCONT, onContinue);
    gHandlersInstalled.store(true, std::memory_order_release);
}

// Whether standard input is the controlling terminal of a program that runs
// in its background: changing the terminal's settings would stop the
// program until it is brought to the foreground.
bool inTerminalsBackground() noexcept {
    const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);  // fails for another terminal than ours
    return foreground >= 0 && foreground != ::getpgrp();
}

// Makes sure the terminal on standard input, if there is one, is in keys
// mode; saves its settings first when they are not the library's own. In
// the background the terminal is left as it is unless `mayWait`: waiting
// for a key there means waiting for the foreground anyway.
void ensureKeysMode(bool mayWait) noexcept {
    termios now{};
    if (::tcgetattr(STDIN_FILENO, &now) != 0) return;  // not a terminal: input as it is
    if (!mayWait && inTerminalsBackground()) return;
    struct stat st {};
    if (::fstat(STDIN_FILENO, &st) != 0) return;
    std::lock_guard lock(gModeMutex);
    const bool same = gSwitched.load(std::memory_order_relaxed) && st.st_rdev == gTerminalDevice;
    if (same && sameSettings(now, gKeys)) return;
    if (!same && gSwitched.load(std::memory_order_relaxed)) {
        // Another terminal on standard input: the first one gets its settings back.
        restoreTerminal();
        gSwitched.store(false, std::memory_order_release);
        ::close(gTerminal);
        gTerminal = -1;
    }
    gSwitched.store(false, std::memory_order_release);
    if (gTerminal < 0) {
        gTerminal = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
        if (gTerminal < 0) return;
        gTerminalDevice = st.st_rdev;
    }
    gSaved = now;
    gKeys = now;
    gKeys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    gKeys.c_cc[VMIN] = 1;
    gKeys.c_cc[VTIME] = 0;
    installHandlers();
    if (::tcsetattr(gTerminal, TCSANOW, &gKeys) != 0) return;
    // What the terminal made of the request, so that the next call compares
    // with what it really holds.
    ::tcgetattr(gTerminal, &gKeys);
    gSwitched.store(true, std::memory_order_release);
}

// Gives the terminal back when the library is unloaded or the process exits.
struct RestoreAtUnload {
    ~RestoreAtUnload() {
        std::lock_guard lock(gModeMutex);
        restoreTerminal();
        gSwitched.store(false, std::memory_order_release);
        if (gHandlersInstalled.load(std::memory_order_relaxed)) {
            for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
                if (gOwnEnding[i]) uninstallOwn(kEndingSignals[i], onEndingSignal);
            }
            if (gOwnStop) uninstallOwn(SIGTSTP, onStop);
            if (gOwnContinue) uninstallOwn(SIGCONT, onContinue);
            gHandlersInstalled.store(false, std::memory_order_relaxed);
        }
        if (gTerminal >= 0) ::close(gTerminal);
        gTerminal = -1;
    }
};
RestoreAtUnload gRestoreAtUnload;

}  // namespace

// A byte that keyWaiting() had to take from an input that cannot be asked
// how much it holds; the next readKey() gives it first. -1: none.
std::atomic<int> gTakenKey{-1};

bool keyWaiting() noexcept {
    ensureKeysMode(false);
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
    ensureKeysMode(true);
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
