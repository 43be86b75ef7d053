// The error log's file at unload. Linux has no read-only or hidden attribute
// as such: a file the owner may not write is read-only, and making it
// writable again means giving the owner write permission back.
//
// The log is written into whatever directory the program stands in, which
// may be shared with other users (/tmp). So the name is only ever opened
// without following a symbolic link and without blocking, everything else is
// done through the descriptor once it has shown to be a plain file, and
// anything else found under the name (a link, a FIFO, a socket, a device, a
// directory, a file with more than one name, that is a hard link to
// someone's file, or a file of another user) is left exactly as it is: the
// unload then goes on without a log.
#include "platform/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/errors.h"
#include "platform/linux/write_all.h"

namespace tqx::platform {

namespace {

constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool fail(int e) noexcept {
    setLastErrorFromErrno(e);
    return false;
}

// Only a plain file with a single name, of the user the program runs as, is
// the log's own: a file another user left under the name (in a shared
// directory, or planted for root to overwrite) is theirs.
bool isPlainFile(const struct stat& st) noexcept {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

// Opens the existing file `path` with `access` and checks that it is still
// the plain file `expected` described. -1 with errno set otherwise.
int openSameFile(const std::string& path, int access, const struct stat& expected) noexcept {
    int fd;
    do {
        fd = ::open(path.c_str(), access | kOpenFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !isPlainFile(st) || st.st_dev != expected.st_dev || st.st_ino != expected.st_ino) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

}  // namespace

bool clearReadOnlyAndHidden(const std::string& path) noexcept {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!isPlainFile(st)) return fail(EACCES);  // not ours: left alone
    if ((st.st_mode & S_IWUSR) != 0) return true;
    const int fd = openSameFile(path, O_RDONLY, st);
    if (fd < 0) return fail(errno);
    const bool ok = ::fchmod(fd, (st.st_mode & 07777) | S_IWUSR) == 0;
    const int e = errno;
    ::close(fd);
    return ok || fail(e);
}

bool writeWholeFile(const std::string& path, std::string_view bytes) noexcept {
    return writeWholeFilePieces(path, &bytes, 1);
}

bool writeWholeFilePieces(const std::string& path, const std::string_view* pieces, std::size_t count) noexcept {
    struct stat st {};
    int fd;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!isPlainFile(st)) return fail(EACCES);
        fd = openSameFile(path, O_WRONLY, st);
        if (fd < 0) return fail(errno);
        if (::ftruncate(fd, 0) != 0) {
            const int e = errno;
            ::close(fd);
            return fail(e);
        }
    } else if (errno == ENOENT) {
        // Made here and now; one that appeared meanwhile is not ours.
        do {
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return fail(errno);
    } else {
        return fail(errno);
    }
    bool ok = true;
    for (std::size_t i = 0; ok && i < count; ++i)
        if (const int e = writeAll(fd, pieces[i].data(), pieces[i].size()); e != 0) ok = fail(e);
    if (::close(fd) != 0 && ok) ok = fail(errno);
    return ok;
}

}  // namespace tqx::platform
