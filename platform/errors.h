// Windows system error codes, used as last-error values on every platform.
// Each platform maps its own errors onto them in one place (on Linux,
// platform/linux/errors.h; on Windows the system's codes are the values).
#pragma once

#include <cstdint>

namespace tqx::platform {

enum ErrorCode : std::uint32_t {
    kErrorSuccess = 0,
    kErrorInvalidFunction = 1,
    kErrorFileNotFound = 2,
    kErrorPathNotFound = 3,
    kErrorTooManyOpenFiles = 4,
    kErrorAccessDenied = 5,
    kErrorInvalidHandle = 6,
    kErrorNotEnoughMemory = 8,
    kErrorWriteFault = 29,
    kErrorReadFault = 30,
    kErrorGenFailure = 31,
    kErrorSharingViolation = 32,
    kErrorHandleDiskFull = 39,
    kErrorNotSupported = 50,
    kErrorFileExists = 80,
    kErrorInvalidParameter = 87,
    kErrorBrokenPipe = 109,
    kErrorDiskFull = 112,
    kErrorInsufficientBuffer = 122,
    kErrorSemTimeout = 121,
    kErrorBusy = 170,
    kErrorAlreadyExists = 183,
    kErrorStillActive = 259,
    kErrorNoMoreItems = 259,
    kErrorOperationAborted = 995,
    kErrorNoAccess = 998,
    kErrorBadDb = 1009,  // the settings store is not a database (corrupt)
    kErrorIoDevice = 1117,
    kErrorDeviceNotConnected = 1167,
    kErrorNotFound = 1168,
    kErrorTimeout = 1460,
};

}  // namespace tqx::platform
