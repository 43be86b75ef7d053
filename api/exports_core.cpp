// Exported: the error log.
#include "api/export.h"
#include "core/core.h"
#include "platform/system.h"

TQX_EXPORT uint32_t TQX5903_GetLastErrorEx(const char* functionName, char* messageOut) {
    return tqx::api::exported([&] {
        // The result is the value as it stood on entry, before anything else
        // ran (holding off the thread's end leaves it alone).
        const std::uint32_t lastError = tqx::platform::lastError();
        if (functionName != nullptr && messageOut != nullptr) tqx::core::lookupError(functionName, messageOut);
        // The lookup leaves the value as it was, also where the platform's
        // own locking may touch it (Windows thread-local storage does).
        tqx::platform::setLastError(lastError);
        return lastError;
    });
}
