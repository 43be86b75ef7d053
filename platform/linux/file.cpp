// Files on Linux, with sharing among openers made of open-file-description
// locks.
//
// Linux has no share modes, so each opener records what it does and what it
// denies as claims: OFD locks in four ranges just below the largest file
// offset, far beyond any data a caller can address, so that they never meet
// a lock a program takes on its own data:
//
//   claim range     held by an opener that
//   kHoldsRead      may read the file
//   kHoldsWrite     may write it
//   kDeniesRead     lets no other opener read it
//   kDeniesWrite    lets no other opener write it
//
// A claim is a shared lock on the first byte of its range, which any number
// of openers can hold at once. A shared lock needs a descriptor open for
// reading, so an opener that may only write (the caller may have no right
// to read the file at all) makes its claim an exclusive lock, which needs
// write access, on a byte of the range that no other opener holds.
//
// An opener first takes its own claims and then looks (F_OFD_GETLK with an
// exclusive probe over the whole range, which any lock of another open file
// description answers) for the opposite claim of each one: a reader looks
// for a "denies read", a "denies write" looks for a writer, and so on. Any
// claim found is a sharing violation and the new open fails. Because claims
// are taken before they are looked for, of two conflicting opens racing each
// other at least one sees the other; both may fail, never both succeed. OFD
// locks belong to the open file description, so two file objects of one
// process conflict just like two processes, and the claims go away when the
// file is closed, also when its process ends. On a file system that offers
// no locks at all (ENOLCK, EOPNOTSUPP) the file is opened without sharing.
//
// An existing file is emptied only after the sharing checks have passed, so
// a refused open never destroys the data of the opener it conflicts with.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "platform/linux/errors.h"
#include "platform/linux/write_all.h"
#include "platform/system.h"

namespace tqx::platform {

namespace {

// Bytes per claim range: how many write-only openers of one file can hold
// the same claim at once.
constexpr off_t kClaimSlots = 4096;
constexpr off_t kClaimBase = std::numeric_limits<off_t>::max() - 4 * kClaimSlots;

enum Claim : int { kHoldsRead = 0, kHoldsWrite = 1, kDeniesRead = 2, kDeniesWrite = 3 };

// The claim that conflicts with each claim: a reader with a "denies read",
// a writer with a "denies write", and the other way round.
constexpr std::array<Claim, 4> kOpposite = {kDeniesRead, kDeniesWrite, kHoldsRead, kHoldsWrite};

enum class ClaimResult { Taken, Conflict, Unsupported, Failed };

int closeRetainingErrno(int fd) noexcept {
    const int saved = errno;
    const int rc = ::close(fd);
    errno = saved;
    return rc;
}

// Reopens the file behind `fd` with `flags`, as a new open file description.
int reopen(int fd, int flags) noexcept {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int result;
    do {
        result = ::open(path, flags | O_NOCTTY);
    } while (result < 0 && errno == EINTR);
    return result;
}

bool lockUnsupported(int e) noexcept { return e == ENOLCK || e == EOPNOTSUPP || e == ENOTSUP; }

// Takes one claim: shared on the range's first byte when `fd` can read,
// else exclusive on the first byte of the range that is free.
ClaimResult takeClaim(int fd, bool canRead, off_t range) noexcept {
    struct flock lock {};
    lock.l_type = canRead ? F_RDLCK : F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    for (off_t slot = canRead ? 0 : 1; slot < kClaimSlots; ++slot) {
        lock.l_start = range + slot;
        if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return ClaimResult::Taken;
        if (errno != EAGAIN && errno != EACCES)
            return lockUnsupported(errno) ? ClaimResult::Unsupported : ClaimResult::Failed;
        if (canRead) return ClaimResult::Conflict;
    }
    errno = ENOLCK;
    return ClaimResult::Failed;
}

ClaimResult takeClaims(int fd, bool canRead, const std::array<bool, 4>& claims) noexcept {
    for (int c = 0; c < 4; ++c) {
        if (!claims[c]) continue;
        if (const ClaimResult r = takeClaim(fd, canRead, kClaimBase + c * kClaimSlots); r != ClaimResult::Taken)
            return r;
    }
    for (int c = 0; c < 4; ++c) {
        if (!claims[c]) continue;
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = kClaimBase + kOpposite[c] * kClaimSlots;
        probe.l_len = kClaimSlots;
        if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return ClaimResult::Failed;
        if (probe.l_type != F_UNLCK) return ClaimResult::Conflict;
    }
    return ClaimResult::Taken;
}

std::array<bool, 4> claimsFor(const FileOpenOptions& options) noexcept {
    std::array<bool, 4> claims{};
    claims[kHoldsRead] = options.access != FileAccess::Write;
    claims[kHoldsWrite] = options.access != FileAccess::Read;
    claims[kDeniesRead] =
        options.sharing == FileSharing::Exclusive || options.sharing == FileSharing::DenyRead;
    claims[kDeniesWrite] =
        options.sharing == FileSharing::Exclusive || options.sharing == FileSharing::DenyWrite;
    return claims;
}

class PosixFile final : public File {
public:
    explicit PosixFile(int fd) noexcept : fd_(fd) {}
    ~PosixFile() override { close(); }

    bool write(const void* data, std::size_t length) noexcept override {
        const int e = writeAll(fd_, data, length);
        return e == 0 || failWith(e);
    }

    bool read(void* data, std::size_t length, std::size_t* bytesRead) noexcept override {
        auto* p = static_cast<unsigned char*>(data);
        std::size_t total = 0;
        while (total < length) {
            const ssize_t n = ::read(fd_, p + total, length - total);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *bytesRead = total;
                return failWith(errno);
            }
            if (n == 0) break;
            total += static_cast<std::size_t>(n);
        }
        *bytesRead = total;
        return true;
    }

    bool seek(std::int64_t offset) noexcept override {
        if (offset < 0) return failWith(EINVAL);
        if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return failWith(errno);
        return true;
    }

    bool length(std::uint64_t* bytes) noexcept override {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return failWith(errno);
        *bytes = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
        return true;
    }

    bool close() noexcept override {
        if (fd_ < 0) return true;
        // Linux releases the descriptor even when close reports an error, so
        // it is never closed twice.
        const int rc = ::close(fd_);
        const int e = errno;
        fd_ = -1;
        return rc == 0 || failWith(e);
    }

private:
    static bool failWith(int e) noexcept {
        setLastErrorFromErrno(e);
        return false;
    }

    int fd_;
};

int openFlags(const FileOpenOptions& options) noexcept {
    int flags = O_NOCTTY;
    switch (options.access) {
        case FileAccess::Read: flags |= O_RDONLY; break;
        case FileAccess::Write: flags |= O_WRONLY; break;
        case FileAccess::ReadWrite: flags |= O_RDWR; break;
    }
    if (options.creation != FileCreation::OpenExisting) flags |= O_CREAT;
    if (!options.inheritable) flags |= O_CLOEXEC;
    return flags;
}

// Empties the regular file behind `fd`, which may be open for reading only.
// Devices and pipes have no length to cut, as with O_TRUNC.
bool emptyFile(int fd, const FileOpenOptions& options) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || st.st_size == 0) return true;
    if (options.access != FileAccess::Read) return ::ftruncate(fd, 0) == 0;
    const int writer = reopen(fd, O_WRONLY | O_CLOEXEC);
    if (writer < 0) return false;
    const bool ok = ::ftruncate(writer, 0) == 0;
    closeRetainingErrno(writer);
    return ok;
}

}  // namespace

std::unique_ptr<File> openFile(const std::string& path, const FileOpenOptions& options) noexcept {
    int fd;
    do {
        fd = ::open(path.c_str(), openFlags(options), 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return nullptr;
    }
    auto fail = [&](std::uint32_t code) -> std::unique_ptr<File> {
        ::close(fd);
        setLastError(code);
        return nullptr;
    };

    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(fromErrno(errno));
    if (S_ISDIR(st.st_mode)) return fail(kErrorAccessDenied);

    switch (takeClaims(fd, options.access != FileAccess::Write, claimsFor(options))) {
        case ClaimResult::Taken:
        case ClaimResult::Unsupported: break;
        case ClaimResult::Conflict: return fail(kErrorSharingViolation);
        case ClaimResult::Failed: return fail(fromErrno(errno));
    }

    if (options.creation == FileCreation::CreateOrEmpty && !emptyFile(fd, options))
        return fail(fromErrno(errno));

    auto file = std::unique_ptr<File>(new (std::nothrow) PosixFile(fd));
    if (!file) return fail(kErrorNotEnoughMemory);
    return file;
}

}  // namespace tqx::platform
