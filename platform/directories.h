// Making the per-user directories in which the library keeps its files.
//
// Thread safety: may be called from any thread at any time; two threads (or
// processes) creating the same directories at once both succeed.
#pragma once

#include <cstdint>
#include <string>

namespace tqx::platform {

// Permission bits for directories that hold one user's private data.
inline constexpr std::uint32_t kPrivateDirectoryMode = 0700;

// Creates the directory `path` and every missing directory above it, each new
// one with the permission bits `mode`; directories that already exist keep
// theirs. Returns true when `path` is a directory afterwards. On failure
// (an empty path, a component that is a file, no permission) returns false
// and leaves the reason as the thread's last-error value.
bool createDirectories(const std::string& path, std::uint32_t mode) noexcept;

}  // namespace tqx::platform
