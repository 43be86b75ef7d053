// The one place where errno values become the library's Windows error codes.
#include "platform/linux/errors.h"

#include <cerrno>

#include "platform/system.h"

namespace tqx::platform {

std::uint32_t fromErrno(int e) noexcept {
    switch (e) {
        case 0: return kErrorSuccess;
        case ENOENT: return kErrorFileNotFound;
        case ENOTDIR: return kErrorPathNotFound;
        case EMFILE:
        case ENFILE: return kErrorTooManyOpenFiles;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR: return kErrorAccessDenied;  // a directory opened as a file
        case EBADF: return kErrorInvalidHandle;
        case ENOMEM: return kErrorNotEnoughMemory;
        case EEXIST: return kErrorFileExists;
        case EINVAL:
        case ENAMETOOLONG: return kErrorInvalidParameter;
        case ENOSPC:
        case EDQUOT: return kErrorDiskFull;
        case EFBIG: return kErrorHandleDiskFull;
        case EIO: return kErrorIoDevice;
        case EPIPE: return kErrorBrokenPipe;
        case ETIMEDOUT: return kErrorTimeout;
        case ECANCELED: return kErrorOperationAborted;
        case EBUSY: return kErrorBusy;
        case EAGAIN: return kErrorSharingViolation;
        case ECONNREFUSED:
        case ECONNRESET:
        case ENOTCONN:
        case ENODEV:
        case ENXIO:
        case ESHUTDOWN: return kErrorDeviceNotConnected;
        case ENOTSUP: return kErrorNotSupported;
        default: return kErrorGenFailure;
    }
}

std::uint32_t setLastErrorFromErrno(int e) noexcept {
    const std::uint32_t code = fromErrno(e);
    setLastError(code);
    return code;
}

}  // namespace tqx::platform
