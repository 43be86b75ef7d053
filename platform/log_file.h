// The two file operations the error log needs at unload.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tqx::platform {

// When `path` exists and is read-only (or hidden, where the platform has such
// an attribute), clears those attributes and leaves the others as they are.
// Returns false when the file exists and could not be changed. Anything
// but a plain file of one name under `path` (a symbolic or hard link, a FIFO,
// a socket, a device, a directory) and a file of another user are left
// alone, and false is returned.
bool clearReadOnlyAndHidden(const std::string& path) noexcept;

// Creates `path` (or truncates an existing file to length 0) and writes
// `bytes` to it unchanged. Returns false when it could not be created or
// written; the last-error value says why. Never follows a link, never waits
// (a FIFO), and leaves anything but a plain file of one name that the
// calling user owns alone (false).
bool writeWholeFile(const std::string& path, std::string_view bytes) noexcept;

// writeWholeFile() with the concatenation of `count` pieces, written one
// after another without allocating any memory (for the end of a process,
// whose other threads may have been stopped inside the allocator).
bool writeWholeFilePieces(const std::string& path, const std::string_view* pieces, std::size_t count) noexcept;

}  // namespace tqx::platform
