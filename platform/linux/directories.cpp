#include "platform/directories.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

#include "platform/linux/errors.h"

namespace tqx::platform {

namespace {

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes one directory whose parent exists. Another process may make it at
// the same moment, so an existing directory counts as success.
bool makeOne(const std::string& path, std::uint32_t mode) {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return true;
    const int error = errno;
    if (error == EEXIST && isDirectory(path)) return true;
    setLastErrorFromErrno(error == EEXIST ? ENOTDIR : error);
    return false;
}

}  // namespace

bool createDirectories(const std::string& path, std::uint32_t mode) noexcept {
    try {
        if (path.empty()) {
            setLastErrorFromErrno(ENOENT);
            return false;
        }
        if (isDirectory(path)) return true;
        // Each prefix that ends just before a slash names a directory above
        // `path`; the root itself is never made.
        for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            if (path[slash - 1] == '/') continue;
            if (!makeOne(path.substr(0, slash), mode)) return false;
        }
        return path.back() == '/' || makeOne(path, mode);
    } catch (...) {
        setLastErrorFromErrno(ENOMEM);
        return false;
    }
}

}  // namespace tqx::platform
