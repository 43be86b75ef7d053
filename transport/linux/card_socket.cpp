// The card directory, the names of the card sockets in it, and the framing
// primitives both ends use.
#include "transport/linux/card_socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tqx::platform::cardsocket {

namespace {
constexpr const char* kDirectoryName = "tqx5903";
constexpr const char* kSocketPrefix = "card-";
// Zero-padding to a fixed width makes byte order equal number order: card-02 sorts before card-10.
constexpr std::size_t kSocketDigits = 2;

std::int64_t nowNs() noexcept {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}
}  // namespace

std::string directoryPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative value falls through to the /tmp name, so the result is absolute
    // either way.
    if (runtime != nullptr && runtime[0] == '/') {
        std::string dir = runtime;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        return dir + "/" + kDirectoryName;
    }
    // /tmp is shared by all users, so the effective uid keeps their directories apart.
    return "/tmp/" + std::string(kDirectoryName) + "-" + std::to_string(static_cast<unsigned long>(geteuid()));
}

int checkDirectory(const std::string& dir) {
    struct stat st {};
    // lstat does not follow a symbolic link in the last component, so a link to a good directory
    // still ends as ENOTDIR.
    if (lstat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // A directory that another user owns could hold a socket that only
    // pretends to be a card; one that others may enter lets them reach the
    // cards.
    if (st.st_uid != geteuid()) return EPERM;
    // Any single group or other bit is enough: 0700 passes, 0710 gives EACCES.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return EACCES;
    return 0;
}

int prepareDirectory(const std::string& dir) {
    // Only a directory created here gets its mode set. One that already exists is left as it is
    // and only checked, so an existing 0755 directory yields EACCES.
    if (mkdir(dir.c_str(), 0700) == 0) {
        // Exactly 0700 whatever the umask; nobody else can enter it yet.
        if (chmod(dir.c_str(), 0700) != 0) return errno;
    } else if (errno != EEXIST) {
        return errno;
    }
    return checkDirectory(dir);
}

std::string socketName(int position) {
    char name[16];
    // Position 7 gives card-07. The width is a minimum, so a position above 99 would give a longer
    // name that isSocketName refuses.
    std::snprintf(name, sizeof name, "%s%0*d", kSocketPrefix, static_cast<int>(kSocketDigits), position);
    return name;
}

bool isSocketName(const std::string& name) {
    const std::size_t prefix = std::strlen(kSocketPrefix);
    // The exact length check comes first, so the digit test below sees exactly two characters.
    if (name.size() != prefix + kSocketDigits || name.compare(0, prefix, kSocketPrefix) != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

int listSockets(const std::string& dir, std::vector<std::string>& paths) {
    paths.clear();
    // O_NOFOLLOW repeats the no-link rule of checkDirectory at the moment of opening.
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dirFd < 0) return errno;
    DIR* stream = fdopendir(dirFd);
    if (stream == nullptr) {
        const int e = errno;
        // The descriptor is still ours when fdopendir fails; once it succeeds the stream owns it,
        // and closedir closes both.
        close(dirFd);
        return e;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    while (dirent* entry = readdir(stream)) {
        struct stat st {};
        if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode))
            names.emplace_back(entry->d_name);
        // A failed fstatat, as for an entry that has just vanished, sets errno and would otherwise
        // pass for a read error at the end of the directory.
        errno = 0;
    }
    const int e = errno;
    closedir(stream);
    if (e != 0) return e;
    std::sort(names.begin(), names.end());
    paths.reserve(names.size());
    for (const auto& name : names) paths.push_back(dir + "/" + name);
    return 0;
}

// One byte is kept for the terminating NUL: a sun_path of 108 bytes takes a path of 107.
std::size_t maxSocketPathLength() { return sizeof(sockaddr_un::sun_path) - 1; }

SocketAddress::SocketAddress(const std::string& path) noexcept {
    address_.sun_family = AF_UNIX;
    if (path.size() <= maxSocketPathLength()) {
        std::memcpy(address_.sun_path, path.c_str(), path.size() + 1);
        valid_ = true;
        return;
    }
    // The long way needs a directory part to open. A path with no slash has none, and with its
    // only slash in front the part before it would be empty.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        errno = ENAMETOOLONG;
        return;
    }
    const std::string dir = path.substr(0, slash);
    // O_PATH yields a descriptor that merely stands for the directory, so no read permission on it
    // is needed. It stays open until the destructor, because the address built below names it by
    // number.
    directory_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory_ < 0) return;
    const int n = std::snprintf(address_.sun_path, sizeof address_.sun_path, "/proc/self/fd/%d/%s", directory_,
                                path.c_str() + slash + 1);
    // snprintf returns the length the full text needs, so a name cut short shows up here as a
    // value above the limit.
    if (n < 0 || static_cast<std::size_t>(n) > maxSocketPathLength()) {
        errno = ENAMETOOLONG;
        return;
    }
    valid_ = true;
}

SocketAddress::~SocketAddress() {
    if (directory_ >= 0) ::close(directory_);
}

bool sendAll(int fd, iovec* iov, int count) noexcept {
    while (count > 0 && iov->iov_len == 0) ++iov, --count;
    while (count > 0) {
        msghdr message{};
        message.msg_iov = iov;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Steps over the parts sent whole and trims the one cut in the middle. With parts of 16
        // and 100 bytes and 50 sent, the first is skipped, left becomes 34, and the second goes on
        // 34 bytes in with 66 to go. The >= also drops empty parts, so the loop does not end up
        // sending nothing.
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov, --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

Received receiveAll(int fd, void* buffer, std::size_t length, std::chrono::nanoseconds silence,
                    std::chrono::steady_clock::time_point deadline, std::chrono::nanoseconds spin) noexcept {
    auto* p = static_cast<char*>(buffer);
    // steady_clock is CLOCK_MONOTONIC, the clock nowNs reads.
    const std::int64_t deadlineNs =
        deadline == std::chrono::steady_clock::time_point::max()
            ? INT64_MAX
            : std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    // Silence counts from the call until the first byte comes.
    std::int64_t lastByte = nowNs();
    const std::int64_t spinUntil = lastByte + spin.count();
    const std::int64_t silenceNs = silence.count();
    bool spinning = spin.count() > 0;
    while (length > 0) {
        // Looking is a single phase from the start of the call: arriving bytes do not prolong it,
        // and once it ends each recv may sleep.
        if (spinning && nowNs() >= spinUntil) spinning = false;
        const ssize_t n = recv(fd, p, length, spinning ? MSG_DONTWAIT : MSG_WAITALL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The same error has two meanings: while looking, nothing has come yet; in a blocking
            // recv, the socket's receive timeout has run out.
            if (!spinning) return Received::TimedOut;
            sched_yield();
            continue;
        }
        if (n < 0 && errno == EINTR) {
            // Each restarted recv gets a full new timeout, so signals arriving faster than that
            // could prolong the wait without end; the clock is therefore checked here.
            if (const std::int64_t now = nowNs(); now - lastByte >= silenceNs || now >= deadlineNs)
                return Received::TimedOut;
            continue;
        }
        if (n <= 0) return Received::Closed;
        p += n;
        length -= static_cast<std::size_t>(n);
        lastByte = nowNs();
        // Checked only while bytes are missing, so a message completed after the deadline still
        // counts as All. MSG_WAITALL may return early with part of the bytes, which leads here
        // too.
        if (length > 0 && lastByte >= deadlineNs) return Received::TimedOut;
    }
    return Received::All;
}

}  // namespace tqx::platform::cardsocket
