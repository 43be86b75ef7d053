// Free space on Linux: statvfs's free blocks (f_bfree, not the unprivileged
// share f_bavail) times the fragment size.
#include "platform/disk.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

#include "platform/linux/errors.h"

namespace tqx::platform {

std::int64_t volumeFreeBytes(const std::string& path) noexcept {
    struct statvfs vfs {};
    int rc;
    do {
        rc = ::statvfs(path.c_str(), &vfs);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        setLastErrorFromErrno(errno);
        return -1;
    }
    constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
    const unsigned long long blocks = vfs.f_bfree;
    const unsigned long long blockSize = vfs.f_frsize;
    if (blockSize != 0 && blocks > kMax / blockSize) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(blocks * blockSize);
}

}  // namespace tqx::platform
