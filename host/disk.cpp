// Free disk space of the volume that holds a directory.
#include <string>

#include "host/host.h"
#include "platform/disk.h"
#include "platform/errors.h"
#include "platform/system.h"

namespace tqx::host {

std::int64_t getDiskFreeBytes(const char* directory) noexcept {
    if (directory == nullptr) {
        platform::setLastError(platform::kErrorInvalidParameter);
        return -1;
    }
    try {
        return platform::volumeFreeBytes(directory);
    } catch (...) {  // the path's copy
        platform::setLastError(platform::kErrorNotEnoughMemory);
        return -1;
    }
}

}  // namespace tqx::host
