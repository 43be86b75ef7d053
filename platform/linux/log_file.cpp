// The error log's file at unload. Linux has no read-only or hidden attribute
// as such: a file the owner may not write is read-only, and making it
// writable again means giving the owner write permission back.
#include "platform/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"

namespace tqx::platform {

bool clearReadOnlyAndHidden(const std::string& path) noexcept {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) != 0) return true;
    if (chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool writeWholeFile(const std::string& path, std::string_view bytes) noexcept {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    bool ok = true;
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            setLastErrorFromErrno(n < 0 ? errno : EIO);
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (close(fd) != 0 && ok) {
        setLastErrorFromErrno(errno);
        ok = false;
    }
    return ok;
}

}  // namespace tqx::platform
