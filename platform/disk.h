// Free space of the volume (file system) that holds a path.
//
// Thread safety: may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tqx::platform {

// All free bytes of the file system holding `path` (an existing file or
// directory), including those reserved for the superuser and regardless of
// any quota; saturated at the largest int64. -1 with the last-error value
// set when the file system cannot be queried.
std::int64_t volumeFreeBytes(const std::string& path) noexcept;

}  // namespace tqx::platform
