// Files as the library's file objects need them: opened with an access,
// sharing, inheritance and creation choice, then read, written, positioned,
// measured and closed. Bytes pass unchanged; there is no text translation.
//
// Sharing is honoured among every opener that goes through openFile(), in
// this process and in others: an open that asks for access another opener
// denies, or denies access another opener holds, fails with 32 (sharing
// violation). Programs that open the file some other way are not held back.
//
// Thread safety: openFile() may be called from any thread at any time. One
// File is used by one thread at a time; different Files are independent.
// Every operation that fails leaves a Windows error code as the calling
// thread's last-error value (see errors.h). None throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tqx::platform {

enum class FileAccess { Read, Write, ReadWrite };

// What other openers may do while this one has the file open.
enum class FileSharing {
    Exclusive,  // neither read nor write
    DenyWrite,  // others may read
    DenyRead,   // others may write
    DenyNone,   // others may read and write
};

enum class FileCreation {
    OpenExisting,    // the file must exist; it is opened unchanged
    CreateOrEmpty,   // a missing file is created, an existing one emptied
    CreateOrOpen,    // a missing file is created, an existing one opened unchanged
};

struct FileOpenOptions {
    FileAccess access = FileAccess::Read;
    FileSharing sharing = FileSharing::Exclusive;
    FileCreation creation = FileCreation::OpenExisting;
    bool inheritable = true;  // false: not passed on to programs this process starts
};

// One open file and its current position (0 after opening).
class File {
public:
    virtual ~File() = default;

    // Writes all `length` bytes at the current position, which then stands
    // behind them. False when not every byte could be written (full disk,
    // I/O error, file not open for writing); the position then stands behind
    // the bytes that were written.
    virtual bool write(const void* data, std::size_t length) noexcept = 0;

    // Reads up to `length` bytes at the current position into `data`,
    // stopping early only at the end of the file, and stores the count in
    // *bytesRead. The position stands behind the bytes read. False on a read
    // error (also a file not open for reading).
    virtual bool read(void* data, std::size_t length, std::size_t* bytesRead) noexcept = 0;

    // Sets the position to `offset` bytes from the start (past the end is
    // allowed; the file grows at the next write). False for a negative offset.
    virtual bool seek(std::int64_t offset) noexcept = 0;

    // The file's length in bytes; the position does not move. False when it
    // cannot be read.
    virtual bool length(std::uint64_t* bytes) noexcept = 0;

    // Closes the file and gives up its sharing claims. The file is closed
    // even when false is returned (the system reported an error while
    // closing, for instance a delayed write that failed); close is not to be
    // tried again. Destroying an open File closes it likewise.
    virtual bool close() noexcept = 0;
};

// Opens `path`. Null on failure: missing file without a creation choice,
// no permission, a directory, a sharing conflict (32), a bad path.
std::unique_ptr<File> openFile(const std::string& path, const FileOpenOptions& options) noexcept;

}  // namespace tqx::platform
