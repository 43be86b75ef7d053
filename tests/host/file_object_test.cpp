#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <filesystem>
#include <string>

#include "host/host.h"
#include "platform/errors.h"
#include "platform/system.h"
#include "tests/fakes/bad_handles.h"
#include "tests/host/host_fixture.h"

namespace tqx {
namespace {

using testing::contentsOf;
using testing::HostTest;
using testing::loggedEntries;
using testing::putContents;

void* const kFailed = TQX5903_INVALID_HANDLE;

class FileObjectTest : public HostTest {
protected:
    void* openFile(const std::string& name, std::int32_t mode) {
        return TQX5903_CreateFileObject(device, dir.path(name).c_str(), mode);
    }
    std::string path(const std::string& name) const { return dir.path(name).string(); }
};

// What one open mode does to a file that holds "hello" or does not exist:
// whether it opens, whether a 2-byte write and an 8-byte read at offset 0
// succeed (in that order), and what the file holds once released.
struct ModeCase {
    const char* name;
    std::int32_t mode;
    bool exists;
    bool opens;
    bool writes;
    const char* readBack;  // the read buffer (prefilled with dots), null when the read fails
    const char* finalContents;  // null: the file does not exist
    friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }
};

class OpenModes : public FileObjectTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(OpenModes, AccessCreationAndTypeBits) {
    const ModeCase& c = GetParam();
    if (c.exists) putContents(dir.path("f"), "hello");
    void* f = openFile("f", c.mode);
    if (!c.opens) {
        EXPECT_EQ(f, kFailed);
        EXPECT_TRUE(loggedEntries().empty()) << "a failed open logs nothing";
        EXPECT_EQ(std::filesystem::exists(dir.path("f")), c.exists);
        if (c.exists) {
            EXPECT_EQ(contentsOf(dir.path("f")), "hello");
        }
        return;
    }
    ASSERT_NE(f, kFailed);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(TQX5903_WriteFile(f, "AB", 2), c.writes ? 1 : 0);
    char buffer[9] = "........";
    EXPECT_EQ(TQX5903_ReadFile(f, buffer, 0, 8), c.readBack ? 1 : 0);
    if (c.readBack) {
        EXPECT_STREQ(buffer, c.readBack);
    }
    EXPECT_EQ(TQX5903_ReleaseFile(f), 1);
    EXPECT_EQ(contentsOf(dir.path("f")), c.finalContents);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OpenModes,
    ::testing::Values(
        ModeCase{"ReadExisting", 0x0000, true, true, false, "hello...", "hello"},
        ModeCase{"ReadMissing", 0x0000, false, false, false, nullptr, nullptr},
        ModeCase{"WriteExisting", 0x0001, true, true, true, nullptr, "ABllo"},
        ModeCase{"ReadWriteExisting", 0x0002, true, true, true, "ABllo...", "ABllo"},
        ModeCase{"AccessThreeIsRefused", 0x0003, true, false, false, nullptr, nullptr},
        ModeCase{"CreateEmptiesExisting", 0x1001, true, true, true, nullptr, "AB"},
        ModeCase{"CreateMissing", 0x1001, false, true, true, nullptr, "AB"},
        ModeCase{"CreateKeepsExisting", 0x3002, true, true, true, "ABllo...", "ABllo"},
        ModeCase{"CreateKeepCreatesMissing", 0x3001, false, true, true, nullptr, "AB"},
        ModeCase{"KeepAloneDoesNotCreate", 0x2001, false, false, false, nullptr, nullptr},
        ModeCase{"KeepAloneOpensExisting", 0x2001, true, true, true, nullptr, "ABllo"},
        ModeCase{"CreateReadOnlyEmpties", 0x1000, true, true, false, "........", ""},
        ModeCase{"TypeBitsChangeNothing", 0xC002, true, true, true, "ABllo...", "ABllo"},
        ModeCase{"AllOptionBits", 0x30C2 | 0x4000, true, true, true, "ABllo...", "ABllo"}),
    [](const ::testing::TestParamInfo<ModeCase>& p) { return std::string(p.param.name); });

TEST_F(FileObjectTest, AccessThreeLeavesInvalidParameter) {
    putContents(dir.path("f"), "x");
    EXPECT_EQ(openFile("f", 0x0003), kFailed);
    EXPECT_EQ(platform::lastError(), platform::kErrorInvalidParameter);
}

// A refused open leaves the system's reason, the same whatever access the
// mode asks for: a directory is never a file object's file.
TEST_F(FileObjectTest, FailedOpensLeaveTheSystemsReason) {
    std::filesystem::create_directory(dir.path("d"));
    putContents(dir.path("plain"), "x");
    const struct {
        const char* name;
        std::int32_t mode;
        std::uint32_t lastError;
    } cases[] = {
        {"missing", 0x0000, platform::kErrorFileNotFound},
        {"missing", 0x0002, platform::kErrorFileNotFound},
        {"d", 0x0000, platform::kErrorAccessDenied},
        {"d", 0x0001, platform::kErrorAccessDenied},
        {"d", 0x0002, platform::kErrorAccessDenied},
        {"d", 0x1000, platform::kErrorAccessDenied},
        {"d", 0x3001, platform::kErrorAccessDenied},
        {"plain/inner", 0x1001, platform::kErrorPathNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " with mode " + std::to_string(c.mode));
        platform::setLastError(0);
        EXPECT_EQ(openFile(c.name, c.mode), kFailed);
        EXPECT_EQ(platform::lastError(), c.lastError);
    }
    EXPECT_TRUE(loggedEntries().empty());
    EXPECT_TRUE(std::filesystem::is_directory(dir.path("d")));
    EXPECT_EQ(contentsOf(dir.path("plain")), "x");
}

// Whether each of the library's descriptors of `p` is closed on exec.
std::vector<bool> closeOnExecOf(const std::filesystem::path& p) {
    std::vector<bool> flags;
    const auto target = std::filesystem::canonical(p);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto link = std::filesystem::read_symlink(entry.path(), ec);
        if (ec || link != target) continue;
        const int fd = std::stoi(entry.path().filename().string());
        flags.push_back((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    }
    return flags;
}

TEST_F(FileObjectTest, NoInheritBitSetsCloseOnExecOnEveryDescriptor) {
    for (const std::int32_t access : {0x0000, 0x0001, 0x0002}) {
        for (const bool noInherit : {false, true}) {
            SCOPED_TRACE("access " + std::to_string(access) + (noInherit ? " with 0x0080" : ""));
            void* f = openFile("f", 0x3040 | access | (noInherit ? 0x0080 : 0));
            ASSERT_NE(f, kFailed);
            const std::vector<bool> flags = closeOnExecOf(dir.path("f"));
            EXPECT_FALSE(flags.empty());
            for (const bool flag : flags) EXPECT_EQ(flag, noInherit);
            EXPECT_EQ(TQX5903_ReleaseFile(f), 1);
        }
    }
}

TEST_F(FileObjectTest, WriteStartsAtZeroAndLengthQueriesDoNotMoveThePosition) {
    putContents(dir.path("f"), "0123456789");
    void* f = openFile("f", 0x3002);
    ASSERT_NE(f, kFailed);
    EXPECT_EQ(TQX5903_WriteFile(f, "ab", 2), 1);
    EXPECT_EQ(TQX5903_GetFileLength(f), 10u);
    EXPECT_EQ(TQX5903_WriteFile(f, "cd", 2), 1);
    EXPECT_EQ(contentsOf(dir.path("f")), "abcd456789");

    // Appending: the offset set to the length, then a write.
    EXPECT_EQ(TQX5903_SetFileOffset(f, static_cast<std::int32_t>(TQX5903_GetFileLength(f))), 1);
    EXPECT_EQ(TQX5903_WriteFile(f, "XY", 2), 1);
    EXPECT_EQ(contentsOf(dir.path("f")), "abcd456789XY");
    EXPECT_EQ(TQX5903_GetFileLength(f), 12u);

    // Past the end: the file grows with zeros up to the write.
    EXPECT_EQ(TQX5903_SetFileOffset(f, 14), 1);
    EXPECT_EQ(TQX5903_WriteFile(f, "Z", 1), 1);
    EXPECT_EQ(contentsOf(dir.path("f")), std::string("abcd456789XY\0\0Z", 15));
    EXPECT_EQ(TQX5903_ReleaseFile(f), 1);
}

TEST_F(FileObjectTest, ShortReadFillsOnlyWhatTheFileHasAndLeavesThePositionBehindIt) {
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += static_cast<char>('A' + i % 26);
    putContents(dir.path("f"), hundred);
    void* f = openFile("f", 0x0002);
    ASSERT_NE(f, kFailed);

    std::string buffer(100, '#');
    EXPECT_EQ(TQX5903_ReadFile(f, buffer.data(), 90, 100), 1);
    EXPECT_EQ(buffer.substr(0, 10), hundred.substr(90));
    EXPECT_EQ(buffer.substr(10), std::string(90, '#'));

    // The position stands behind the 10 bytes read: a write appends.
    EXPECT_EQ(TQX5903_WriteFile(f, "!", 1), 1);
    EXPECT_EQ(contentsOf(dir.path("f")), hundred + "!");

    // A read at the end, or beyond it, reads nothing and succeeds.
    buffer.assign(4, '#');
    EXPECT_EQ(TQX5903_ReadFile(f, buffer.data(), 500, 4), 1);
    EXPECT_EQ(buffer, "####");
    EXPECT_EQ(TQX5903_ReleaseFile(f), 1);
}

TEST_F(FileObjectTest, ZeroByteTransfers) {
    putContents(dir.path("f"), "0123456789");
    void* f = openFile("f", 0x0002);
    ASSERT_NE(f, kFailed);
    EXPECT_EQ(TQX5903_WriteFile(f, nullptr, 0), 1);
    EXPECT_EQ(TQX5903_WriteFile(f, "x", 0), 1);
    EXPECT_EQ(contentsOf(dir.path("f")), "0123456789");

    // A zero-byte read only sets the position.
    EXPECT_EQ(TQX5903_ReadFile(f, nullptr, 7, 0), 1);
    EXPECT_EQ(TQX5903_WriteFile(f, "#", 1), 1);
    EXPECT_EQ(contentsOf(dir.path("f")), "0123456#89");
    EXPECT_TRUE(loggedEntries().empty());
    EXPECT_EQ(TQX5903_ReleaseFile(f), 1);
}

TEST_F(FileObjectTest, DeviceHandleAndNameAreCheckedFirst) {
    const std::string name = path("f");
    EXPECT_EQ(TQX5903_CreateFileObject(nullptr, name.c_str(), 0x1001), nullptr);
    EXPECT_EQ(TQX5903_CreateFileObject(TQX5903_INVALID_HANDLE, nullptr, 0x1001), nullptr);
    int notADevice = 0;
    EXPECT_EQ(TQX5903_CreateFileObject(&notADevice, name.c_str(), 0x1001), nullptr);
    EXPECT_TRUE(loggedEntries().empty());
    EXPECT_FALSE(std::filesystem::exists(name)) << "no file touched for a bad device handle";

    EXPECT_EQ(TQX5903_CreateFileObject(device, nullptr, 0x1001), kFailed);
    EXPECT_EQ(loggedEntries(), std::vector<std::string>{
                                   "TQX5903_CreateFileObject|File name can't be empty...|2(Dec)"});
    EXPECT_EQ(platform::lastError(), 2u);

    // The file object outlives the device it was created with.
    void* f = TQX5903_CreateFileObject(device, name.c_str(), 0x1002);
    ASSERT_NE(f, kFailed);
    ASSERT_EQ(TQX5903_ReleaseDevice(device), 1);
    device = nullptr;
    EXPECT_EQ(TQX5903_WriteFile(f, "ok", 2), 1);
    EXPECT_EQ(TQX5903_ReleaseFile(f), 1);
    EXPECT_EQ(contentsOf(name), "ok");
}

// A bad FileObject handle gives every function its failure result; three of
// them also log the invalid-handle entry.
TEST_F(FileObjectTest, BadHandlesAreRefusedWithoutTouchingThem) {
    void* released = openFile("f", 0x1002);
    ASSERT_NE(released, kFailed);
    ASSERT_EQ(TQX5903_ReleaseFile(released), 1);
    void* live = openFile("g", 0x1002);
    ASSERT_NE(live, kFailed);
    void* thread = nullptr;
    ASSERT_EQ(TQX5903_CreateVBThread(&thread, [](void*) -> std::uint32_t { return 0; }), 1);

    const testing::BadHandles handles(
        released, {{"inside a live object", static_cast<char*>(live) + 1}, {"a device", device}, {"a thread", thread}});
    for (const auto& [what, h] : handles) {
        SCOPED_TRACE(what);
        core::clearLogForTesting();
        char buffer[4] = {};
        EXPECT_EQ(TQX5903_WriteFile(h, "data", 4), 0);
        EXPECT_EQ(TQX5903_ReadFile(h, buffer, 0, 4), 0);
        EXPECT_EQ(TQX5903_GetFileLength(h), 0u);
        EXPECT_EQ(TQX5903_SetFileOffset(h, 0), 0);
        EXPECT_EQ(TQX5903_ReleaseFile(h), 0);
        EXPECT_EQ(loggedEntries(), (std::vector<std::string>{
                                       "TQX5903_WriteFile|FileObject handle is invalid...|1(Dec)",
                                       "TQX5903_ReadFile|FileObject handle is invalid...|1(Dec)",
                                       "TQX5903_GetFileLength|FileObject handle is invalid...|1(Dec)",
                                   }));
    }
    EXPECT_EQ(TQX5903_WriteFile(live, "ok", 2), 1);
    EXPECT_EQ(TQX5903_ReleaseFile(live), 1);
    EXPECT_EQ(contentsOf(dir.path("g")), "ok");
    EXPECT_EQ(TQX5903_ReleaseVBThread(thread), 1);
}

// A file whose operations fail as the system can make them fail.
class FailingFile : public platform::File {
public:
    explicit FailingFile(std::uint32_t error) : error_(error) {}
    bool write(const void*, std::size_t) noexcept override { return fail(); }
    bool read(void*, std::size_t, std::size_t* n) noexcept override {
        *n = 0;
        return fail();
    }
    bool seek(std::int64_t) noexcept override { return true; }
    bool length(std::uint64_t*) noexcept override { return fail(); }
    bool close() noexcept override { return fail(); }

private:
    bool fail() const {
        platform::setLastError(error_);
        return false;
    }
    std::uint32_t error_;
};

struct FailureCase {
    const char* name;
    std::int32_t mode;  // how the real file is opened; -1: a FailingFile with an I/O error
    std::int32_t (*action)(void* f);
    const char* entry;
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class FailureEntries : public FileObjectTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureEntries, FailedOperationsReturnZeroAndLogUnderTheirOwnName) {
    const FailureCase& c = GetParam();
    void* f = c.mode < 0 ? host::adoptFile(std::make_unique<FailingFile>(platform::kErrorIoDevice))
                         : TQX5903_CreateFileObject(device, "/dev/full", c.mode);
    ASSERT_NE(f, kFailed);
    EXPECT_EQ(c.action(f), 0);
    EXPECT_EQ(loggedEntries(), std::vector<std::string>{c.entry});
    const std::string entry = c.entry;
    EXPECT_EQ(platform::lastError(), entry.substr(entry.size() - 6) == "2(Dec)" ? 2u : 1u);
    TQX5903_ReleaseFile(f);
}

constexpr std::int32_t kDenyNoneWrite = 0x0041;  // /dev/full is shared with parallel tests
constexpr std::int32_t kDenyNoneRead = 0x0040;
char gBuffer[16];

INSTANTIATE_TEST_SUITE_P(
    Table, FailureEntries,
    ::testing::Values(
        FailureCase{"FullDisk", kDenyNoneWrite, [](void* f) { return TQX5903_WriteFile(f, "data", 4); },
                    "TQX5903_WriteFile|Write file failed...|1(Dec)"},
        FailureCase{"WriteToReadOnly", kDenyNoneRead, [](void* f) { return TQX5903_WriteFile(f, "data", 4); },
                    "TQX5903_WriteFile|Write file failed...|1(Dec)"},
        FailureCase{"WriteFromNull", kDenyNoneWrite, [](void* f) { return TQX5903_WriteFile(f, nullptr, 4); },
                    "TQX5903_WriteFile|Write file failed...|1(Dec)"},
        FailureCase{"ReadFromWriteOnly", kDenyNoneWrite, [](void* f) { return TQX5903_ReadFile(f, gBuffer, 0, 4); },
                    "TQX5903_ReadFile|Read file failed...|2(Dec)"},
        FailureCase{"ReadIntoNull", kDenyNoneRead, [](void* f) { return TQX5903_ReadFile(f, nullptr, 0, 4); },
                    "TQX5903_ReadFile|Read file failed...|2(Dec)"},
        FailureCase{"ReadAtNegativeOffset", kDenyNoneRead,
                    [](void* f) { return TQX5903_ReadFile(f, gBuffer, -1, 4); },
                    "TQX5903_ReadFile|Set file offset failed...|1(Dec)"},
        FailureCase{"NegativeOffset", kDenyNoneRead, [](void* f) { return TQX5903_SetFileOffset(f, -8); },
                    "TQX5903_SetFileOffset|Set file offset failed...|1(Dec)"},
        FailureCase{"WriteIoError", -1, [](void* f) { return TQX5903_WriteFile(f, "data", 4); },
                    "TQX5903_WriteFile|Write file failed...|1(Dec)"},
        FailureCase{"ReadIoError", -1, [](void* f) { return TQX5903_ReadFile(f, gBuffer, 0, 4); },
                    "TQX5903_ReadFile|Read file failed...|2(Dec)"},
        FailureCase{"LengthIoError", -1, [](void* f) { return static_cast<std::int32_t>(TQX5903_GetFileLength(f)); },
                    "TQX5903_GetFileLength|Get file length failed...|1(Dec)"},
        FailureCase{"CloseIoError", -1, [](void* f) { return TQX5903_ReleaseFile(f); },
                    "TQX5903_ReleaseFile|Close file failed...|1(Dec)"}),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return std::string(p.param.name); });

TEST_F(FileObjectTest, AFailedCloseStillReleasesTheObject) {
    void* f = host::adoptFile(std::make_unique<FailingFile>(platform::kErrorIoDevice));
    ASSERT_NE(f, kFailed);
    EXPECT_EQ(TQX5903_ReleaseFile(f), 0);
    core::clearLogForTesting();
    EXPECT_EQ(TQX5903_ReleaseFile(f), 0);
    EXPECT_EQ(TQX5903_WriteFile(f, "x", 1), 0);
    EXPECT_EQ(loggedEntries(), std::vector<std::string>{"TQX5903_WriteFile|FileObject handle is invalid...|1(Dec)"});
}

TEST_F(FileObjectTest, LengthsBeyond32BitsSaturate) {
    void* f = openFile("big", 0x1002);
    ASSERT_NE(f, kFailed);
    std::error_code ec;
    std::filesystem::resize_file(dir.path("big"), (std::uintmax_t{1} << 32) + 5, ec);
    if (ec) GTEST_SKIP() << "no sparse 4 GiB file here: " << ec.message();
    EXPECT_EQ(TQX5903_GetFileLength(f), 0xFFFFFFFFu);
    std::filesystem::resize_file(dir.path("big"), 0xFFFFFFFEu);
    EXPECT_EQ(TQX5903_GetFileLength(f), 0xFFFFFFFEu);
    EXPECT_EQ(TQX5903_ReleaseFile(f), 1);
}

// Sharing: a second open of the same file while a first is open.
std::string describeMode(std::int32_t mode) {
    static const char* kAccess[] = {"read", "write", "readwrite", "three"};
    char text[32];
    std::snprintf(text, sizeof text, "%s_share%02X", kAccess[mode & 3], mode & 0x70);
    return text;
}

struct SharingCase {
    std::int32_t first;
    std::int32_t second;
    bool secondOpens;
    friend void PrintTo(const SharingCase& c, std::ostream* os) {
        *os << describeMode(c.first) << " then " << describeMode(c.second);
    }
};

class Sharing : public FileObjectTest, public ::testing::WithParamInterface<SharingCase> {};

TEST_P(Sharing, BetweenTwoFileObjects) {
    const SharingCase& c = GetParam();
    putContents(dir.path("f"), "precious");
    void* first = openFile("f", c.first);
    ASSERT_NE(first, kFailed);
    // The second asks to empty the file: a refused open must not do it.
    void* second = openFile("f", c.second | 0x1000);
    if (c.secondOpens) {
        EXPECT_NE(second, kFailed);
        EXPECT_EQ(TQX5903_ReleaseFile(second), 1);
    } else {
        EXPECT_EQ(second, kFailed);
        EXPECT_EQ(platform::lastError(), platform::kErrorSharingViolation);
        EXPECT_EQ(contentsOf(dir.path("f")), "precious");
        EXPECT_TRUE(loggedEntries().empty());
    }
    EXPECT_EQ(TQX5903_ReleaseFile(first), 1);
    // Once the first is closed its claims are gone.
    void* again = openFile("f", c.second);
    EXPECT_NE(again, kFailed);
    EXPECT_EQ(TQX5903_ReleaseFile(again), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Sharing,
    ::testing::Values(
        // First exclusive (0x00, 0x10 and the unnamed 0x50-0x70): nobody else.
        SharingCase{0x0000, 0x0040, false}, SharingCase{0x0010, 0x0040, false},
        SharingCase{0x0050, 0x0040, false}, SharingCase{0x0062, 0x0040, false},
        SharingCase{0x0071, 0x0041, false},
        // First lets others read but not write.
        SharingCase{0x0020, 0x0040, true}, SharingCase{0x0020, 0x0041, false},
        SharingCase{0x0020, 0x0022, false}, SharingCase{0x0020, 0x0020, true},
        // First lets others write but not read.
        SharingCase{0x0031, 0x0041, true}, SharingCase{0x0031, 0x0040, false},
        SharingCase{0x0031, 0x0031, true},
        // First lets others do anything; the second's own denials still count.
        SharingCase{0x0042, 0x0042, true}, SharingCase{0x0040, 0x0020, true},
        SharingCase{0x0041, 0x0020, false}, SharingCase{0x0040, 0x0031, false},
        SharingCase{0x0041, 0x0031, true}, SharingCase{0x0040, 0x0000, false},
        SharingCase{0x0041, 0x0012, false}),
    [](const ::testing::TestParamInfo<SharingCase>& p) {
        return describeMode(p.param.first) + "_then_" + describeMode(p.param.second);
    });

// A file the caller may write but not read (mode 0200) opens for writing
// with every sharing choice, and write-only openers still share among
// themselves as asked. Root may read any file, so as root the opener is a
// child running as nobody.
TEST_F(FileObjectTest, AFileThatMayBeWrittenButNotReadOpensForWritingWithAnySharing) {
    const std::string f = path("wo");
    putContents(f, "hello");
    ASSERT_EQ(chmod(f.c_str(), 0200), 0);
    const bool asNobody = geteuid() == 0;
    if (asNobody) {
        ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(dir.root().c_str(), 0711), 0);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (asNobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(90);
        if (::open(f.c_str(), O_RDONLY) >= 0 || errno != EACCES) _exit(91);  // the fault cannot show
        const std::int32_t modes[] = {0x0001, 0x0011, 0x0021, 0x0031, 0x0041, 0x1001, 0x3001};
        int failures = 0;
        for (std::int32_t mode : modes) {
            void* h = openFile("wo", mode);
            if (h == kFailed || TQX5903_WriteFile(h, "ab", 2) != 1 || TQX5903_ReleaseFile(h) != 1) ++failures;
        }
        // Two that let others write share the file; an exclusive one is refused.
        void* a = openFile("wo", 0x0041);
        void* b = openFile("wo", 0x0031);
        void* c = openFile("wo", 0x0001);
        if (a == kFailed || b == kFailed) failures += 100;
        if (c != kFailed || platform::lastError() != platform::kErrorSharingViolation) failures += 1000;
        TQX5903_ReleaseFile(a);
        TQX5903_ReleaseFile(b);
        _exit(failures > 250 ? 250 : failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 91) GTEST_SKIP() << "this user may read the file anyway; the fault cannot show";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed opens (1 each), sharing among writers refused (100), "
                                         "exclusive one let in (1000)";
    chmod(f.c_str(), 0600);
    EXPECT_EQ(contentsOf(f), "ab") << "emptied by 0x1001, kept by 0x3001";
}

// Another process holds the file: it opens it with `mode`, reports, and
// keeps it open until told to go.
class OtherProcess {
public:
    OtherProcess(void* device, const std::string& path, std::int32_t mode) {
        int ready[2], go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(go[1]);
            void* f = TQX5903_CreateFileObject(device, path.c_str(), mode);
            const char opened = f != TQX5903_INVALID_HANDLE ? 'y' : 'n';
            (void)!write(ready[1], &opened, 1);
            char ignored;
            (void)!read(go[0], &ignored, 1);
            _exit(0);
        }
        close(ready[1]);
        close(go[0]);
        go_ = go[1];
        char answer = 0;
        opened_ = read(ready[0], &answer, 1) == 1 && answer == 'y';
        close(ready[0]);
    }
    ~OtherProcess() { finish(); }
    bool opened() const { return opened_; }
    void finish() {
        if (go_ >= 0) close(go_);  // end of input tells the child to go
        go_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool opened_ = false;
};

TEST_F(FileObjectTest, SharingHoldsBetweenProcesses) {
    putContents(dir.path("f"), "precious");
    {
        OtherProcess other(device, path("f"), 0x0002);  // exclusive
        ASSERT_TRUE(other.opened());
        EXPECT_EQ(openFile("f", 0x1041), kFailed);
        EXPECT_EQ(platform::lastError(), platform::kErrorSharingViolation);
        EXPECT_EQ(contentsOf(dir.path("f")), "precious");
        other.finish();
        // The claims went with the process.
        void* f = openFile("f", 0x0042);
        EXPECT_NE(f, kFailed);
        EXPECT_EQ(TQX5903_ReleaseFile(f), 1);
    }
    // The other way round: this process denies writing, the other wants to write.
    void* mine = openFile("f", 0x0020);
    ASSERT_NE(mine, kFailed);
    EXPECT_FALSE(OtherProcess(device, path("f"), 0x0041).opened());
    EXPECT_TRUE(OtherProcess(device, path("f"), 0x0040).opened());
    EXPECT_EQ(TQX5903_ReleaseFile(mine), 1);
}

}  // namespace
}  // namespace tqx
