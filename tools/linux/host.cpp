// The tool's operating-system seam on Linux and other POSIX systems.
#include "tools/host.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <iconv.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "transport/linux/usb_ids.h"
#include "sim/card_server.h"
#include "tools/errors.h"

namespace tqx::tool::host {
namespace {

constexpr const char* kLibraryName = "libTQX5903.so." TQX_VERSION_MAJOR;
constexpr int kDefaultColumns = 80;

// The directory of this program, with its final slash; empty when unknown.
std::string programDirectory() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    const std::string exe(path, static_cast<std::size_t>(n));
    return exe.substr(0, exe.rfind('/') + 1);
}

std::atomic<bool> gResized{false};
extern "C" void onResize(int) { gResized.store(true, std::memory_order_relaxed); }

std::atomic<InterruptHandler> gInterruptHandler{nullptr};
static_assert(std::atomic<InterruptHandler>::is_always_lock_free, "the signal handler reads it");

std::atomic<int> gFirstInterrupt{0};
constexpr int kCaughtSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The virtual card left for the handler to remove (see noteAbandonedCard).
std::atomic<pid_t> gAbandonedServer{0};
char gAbandonedDirectory[4096];
std::atomic<bool> gAbandonedDirectorySet{false};

// Removes a directory tree with calls that are safe in a signal handler.
void removeTreeAt(int parent, const char* name, int depth) noexcept {
    if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return;
    const int dir = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return;
    alignas(8) char buffer[4096];
    for (;;) {
        const ssize_t n = ::getdents64(dir, buffer, sizeof buffer);
        if (n <= 0) break;
        bool removed = false;
        for (ssize_t offset = 0; offset < n;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
            offset += entry->d_reclen;
            const char* child = entry->d_name;
            if (std::strcmp(child, ".") == 0 || std::strcmp(child, "..") == 0) continue;
            if (depth < 8) removeTreeAt(dir, child, depth + 1);
            removed = true;
        }
        // Entries were removed under the reading position: read from the start.
        if (removed) ::lseek(dir, 0, SEEK_SET);
        else break;
    }
    ::close(dir);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

extern "C" void onInterrupt(int signalNumber) {
    int none = 0;
    gFirstInterrupt.compare_exchange_strong(none, signalNumber, std::memory_order_relaxed);
    const InterruptHandler handler = gInterruptHandler.load(std::memory_order_relaxed);
    if (handler != nullptr && handler()) return;
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
}

// The user's configuration directory, where the library reads the user's
// USB ID file: $XDG_CONFIG_HOME, else $HOME/.config.
std::string userConfigDirectory() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') return config;
    const char* home = std::getenv("HOME");
    return home != nullptr && home[0] == '/' ? std::string(home) + "/.config" : std::string();
}

}  // namespace

std::string libraryFileName() { return kLibraryName; }

// The library beside the program (a build tree), then where the install puts
// it relative to the program, then wherever the loader finds it. The first
// two are what the program's run path names; they are tried by path because
// a run path does not reach a dlopen made on the program's behalf (as
// sanitizer runtimes do).
void* openLibrary(std::string& error) {
    const std::string dir = programDirectory();
    if (!dir.empty()) {
        for (const std::string& candidate :
             {std::string(dir).append(kLibraryName), std::string(dir).append("../" TQX_INSTALL_LIBDIR "/").append(kLibraryName)}) {
            if (::access(candidate.c_str(), F_OK) != 0) continue;
            if (void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
        }
    }
    void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        error = reason != nullptr ? reason : "unknown reason";
    }
    return handle;
}

void* libraryFunction(void* library, const char* name, std::string& error) {
    void* address = ::dlsym(library, name);
    if (address == nullptr) {
        const char* reason = ::dlerror();
        error = reason != nullptr ? reason : "unknown reason";
    }
    return address;
}

void closeLibrary(void* library) noexcept { ::dlclose(library); }

std::string_view pathSeparators() { return "/"; }

std::string ownExecutable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw ToolError("cannot find the tqx5903 program itself: " + error.message());
    return path.string();
}

std::string makePrivateDirectory(const std::string& name, std::string& reason) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string((tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp");
    pattern.append("/tqx5903-").append(name).append("-XXXXXX");
    // mkdtemp creates the directory with mode 0700, as the library requires
    // of a card directory.
    if (::mkdtemp(pattern.data()) != nullptr) return pattern;
    reason = std::strerror(errno);
    return {};
}

void useCardPlace(const std::string& directory) {
    if (::setenv("XDG_RUNTIME_DIR", directory.c_str(), 1) != 0)
        throw ToolError(std::string("cannot set XDG_RUNTIME_DIR: ") + std::strerror(errno));
}

bool onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string directories = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= directories.size()) {
        auto end = directories.find(':', start);
        if (end == std::string::npos) end = directories.size();
        const std::string directory = end > start ? directories.substr(start, end - start) : ".";
        if (::access(std::string(directory).append("/").append(name).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

std::string_view gnuplotInstallHint() { return "on Debian: apt-get install gnuplot-nox"; }

std::string createTemporaryFile(const std::string& directory, const std::string& baseName, std::string& reason) {
    std::string pattern = std::string(directory).append("/.").append(baseName).append(".tqx5903-XXXXXX");
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        reason = std::strerror(errno);
        return {};
    }
    // mkstemp makes the file private; the result gets the usual mode.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    ::close(fd);
    return pattern;
}

bool replaceFile(const std::string& from, const std::string& to, std::string& reason) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    reason = std::strerror(errno);
    return false;
}

void removeFile(const char* path) noexcept { ::unlink(path); }

bool standardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

int terminalColumns() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return kDefaultColumns;
}

void watchResizes(bool on) {
    if (!on) {
        signal(SIGWINCH, SIG_DFL);
        return;
    }
    gResized.store(false, std::memory_order_relaxed);
    struct sigaction action {};
    action.sa_handler = onResize;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, nullptr);
}

bool resizedSinceLastAsked() noexcept { return gResized.exchange(false, std::memory_order_relaxed); }

void catchInterrupts(InterruptHandler handler) {
    gInterruptHandler.store(handler, std::memory_order_relaxed);
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // Restarted system calls keep a library call that the signal lands in
    // from failing.
    action.sa_flags = SA_RESTART;
    for (const int caught : kCaughtSignals) {
        // A signal ignored when the tool started (nohup) stays ignored.
        struct sigaction previous {};
        if (sigaction(caught, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN && caught != SIGPIPE) continue;
        sigaction(caught, &action, nullptr);
    }
}

void restoreInterrupts() {
    for (const int caught : kCaughtSignals) {
        struct sigaction current {};
        if (sigaction(caught, nullptr, &current) == 0 && current.sa_handler == onInterrupt) signal(caught, SIG_DFL);
    }
    gInterruptHandler.store(nullptr, std::memory_order_relaxed);
}

const char* interruptName() noexcept {
    switch (gFirstInterrupt.load(std::memory_order_relaxed)) {
    case 0: return "";
    case SIGINT: return "Ctrl-C";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
    default: return "a signal";
    }
}

int interruptExitStatus() noexcept {
    const int signalNumber = gFirstInterrupt.load(std::memory_order_relaxed);
    return signalNumber != 0 ? 128 + signalNumber : kExitInterrupted;
}

void noteAbandonedCard(std::intptr_t serverProcess, const std::string& directory) {
    gAbandonedDirectorySet.store(false, std::memory_order_seq_cst);
    const std::size_t n = std::min(directory.size(), sizeof gAbandonedDirectory - 1);
    std::memcpy(gAbandonedDirectory, directory.data(), n);
    gAbandonedDirectory[n] = '\0';
    gAbandonedServer.store(static_cast<pid_t>(serverProcess), std::memory_order_seq_cst);
    gAbandonedDirectorySet.store(n == directory.size(), std::memory_order_seq_cst);
}

void forgetAbandonedCard() noexcept {
    gAbandonedDirectorySet.store(false, std::memory_order_seq_cst);
    gAbandonedServer.store(0, std::memory_order_seq_cst);
}

void removeAbandonedCard() noexcept {
    const pid_t server = gAbandonedServer.exchange(0, std::memory_order_seq_cst);
    if (server > 0) {
        // Ended and waited for, so that it creates nothing after the removal.
        ::kill(server, SIGKILL);
        while (::waitpid(server, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (gAbandonedDirectorySet.exchange(false, std::memory_order_seq_cst)) removeTreeAt(AT_FDCWD, gAbandonedDirectory, 0);
}

static_assert(sizeof(sigset_t) <= 256, "InterruptsBlocked keeps the previous mask");

InterruptsBlocked::InterruptsBlocked() {
    sigset_t block;
    sigemptyset(&block);
    for (const int caught : kCaughtSignals) sigaddset(&block, caught);
    sigaddset(&block, SIGWINCH);  // the progress line's resizes, for the main thread
    pthread_sigmask(SIG_BLOCK, &block, reinterpret_cast<sigset_t*>(saved_));
}

InterruptsBlocked::~InterruptsBlocked() {
    pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(saved_), nullptr);
}

std::string cardPlaceProblem() { return sim::cardDirectoryProblem(); }

std::vector<std::string> cardNodesWithoutAccess() {
    return platform::usbids::cardNodesWithoutAccess(platform::usbids::cardIds(userConfigDirectory()));
}

// The library keeps the store in $XDG_CONFIG_HOME/Quorvane/TQX5903.sqlite3,
// or under ~/.config when that variable is unset (or not an absolute path),
// the home directory being $HOME or else the user's entry in the password
// database.
std::string settingsStoreDescription() {
    auto absolute = [](const char* value) -> std::string {
        return (value != nullptr && value[0] == '/') ? value : "";
    };
    std::string directory = absolute(std::getenv("XDG_CONFIG_HOME"));
    if (directory.empty()) {
        std::string home = absolute(std::getenv("HOME"));
        if (home.empty()) {
            passwd entry{};
            passwd* found = nullptr;
            char buffer[4096];
            if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
                home = absolute(found->pw_dir);
        }
        if (home.empty()) return "(no configuration directory: no home directory is known)";
        directory = home + "/.config";
    }
    return directory + "/Quorvane/TQX5903.sqlite3";
}

std::string gbkToUtf8(std::string_view text) {
    iconv_t converter = ::iconv_open("UTF-8", "GBK");
    if (converter == reinterpret_cast<iconv_t>(-1)) return std::string(text);
    std::string in(text);
    std::string out(in.size() * 3 + 4, '\0');
    char* inPtr = in.data();
    std::size_t inLeft = in.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    const std::size_t done = ::iconv(converter, &inPtr, &inLeft, &outPtr, &outLeft);
    ::iconv_close(converter);
    if (done == static_cast<std::size_t>(-1) || inLeft != 0) return std::string(text);
    out.resize(out.size() - outLeft);
    return out;
}

}  // namespace tqx::tool::host
