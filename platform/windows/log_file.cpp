// The error log's file at unload, with the file's own read-only and hidden
// attributes: an existing file with either is made writable first, since
// creating over a read-only or hidden file is refused.
#include "platform/log_file.h"

#include "platform/windows/win32.h"

namespace tqx::platform {

bool clearReadOnlyAndHidden(const std::string& path) noexcept {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD e = GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
    }
    constexpr DWORD kCleared = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
    if ((attributes & kCleared) == 0) return true;
    DWORD kept = attributes & ~kCleared;
    if (kept == 0) kept = FILE_ATTRIBUTE_NORMAL;
    return SetFileAttributesA(path.c_str(), kept) != 0;
}

namespace {

bool writeAll(HANDLE file, std::string_view bytes) noexcept {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(file, p, chunk, &written, nullptr) || written == 0) {
            if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        p += written;
        left -= written;
    }
    return true;
}

}  // namespace

bool writeWholeFilePieces(const std::string& path, const std::string_view* pieces, std::size_t count) noexcept {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    for (std::size_t i = 0; ok && i < count; ++i) ok = writeAll(file, pieces[i]);
    const DWORD saved = GetLastError();
    if (!CloseHandle(file) && ok) return false;
    SetLastError(saved);
    return ok;
}

bool writeWholeFile(const std::string& path, std::string_view bytes) noexcept {
    return writeWholeFilePieces(path, &bytes, 1);
}

}  // namespace tqx::platform
