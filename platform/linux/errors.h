// The one place that maps errno values onto the last-error codes of
// platform/errors.h.
#pragma once

#include <cstdint>

#include "platform/errors.h"

namespace tqx::platform {

// Maps an errno value to the matching Windows code.
std::uint32_t fromErrno(int errnoValue) noexcept;

// Sets the calling thread's last-error value from errno and returns it.
std::uint32_t setLastErrorFromErrno(int errnoValue) noexcept;

}  // namespace tqx::platform
