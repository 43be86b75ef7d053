// The SQLite store on its own: sections, letter case, deletion, the bytes
// of texts, and values that someone put into the file by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "settings/settings.h"
#include "tests/settings/settings_fixture.h"
#include "tests/settings/store_processes.h"

namespace tqx {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class SqliteStoreTest : public ::testing::Test {
protected:
    fs::path file() const { return dir_.path() / "store.sqlite3"; }
    // The "section|name" keys now stored.
    std::set<std::string> keys() const {
        std::set<std::string> out;
        for (const auto& [key, value] : testing::storedRows(file())) out.insert(key);
        return out;
    }
    void sql(const char* statement) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    TempDir dir_;
    settings::SqliteStore store_{file().string()};
};

TEST_F(SqliteStoreTest, SectionsAndNamesIgnoreTheCaseOfAsciiLettersOnly) {
    ASSERT_TRUE(store_.writeInt("Device-1\\ADPara", "Gain", 1));
    EXPECT_EQ(store_.readInt("DEVICE-1\\adpara", "gAIN", 0), 1);
    ASSERT_TRUE(store_.writeInt("device-1\\ADPARA", "GAIN", 2));
    EXPECT_EQ(store_.readInt("Device-1\\ADPara", "Gain", 0), 2);
    EXPECT_EQ(keys(), (std::set<std::string>{"Device-1\\ADPara|Gain"}));
    // Only ASCII letters fold; every other byte compares as it is.
    ASSERT_TRUE(store_.writeInt("S", "\xC0", 3));
    EXPECT_EQ(store_.readInt("S", "\xE0", -1), -1);
}

TEST_F(SqliteStoreTest, DeleteSectionTakesItsSubSectionsAndNothingElse) {
    const std::vector<std::string> sections = {
        "",           "Device-1",         "Device-1\\ADPara", "Device-1\\ADPara\\Deeper", "Device-1\\Others",
        "Device-10",  "Device-10\\ADPara", "Device-1x",       "Device-1]",                "Device-1[",
        "A%",         "AB\\C",             "A_\\C",           "A_B"};
    const struct {
        std::string deleted;
        std::set<std::string> gone;
    } cases[] = {
        {"device-1\\adpara", {"Device-1\\ADPara", "Device-1\\ADPara\\Deeper"}},
        {"Device-1", {"Device-1", "Device-1\\ADPara", "Device-1\\ADPara\\Deeper", "Device-1\\Others"}},
        {"Device-1\\ADPara\\Deeper", {"Device-1\\ADPara\\Deeper"}},
        {"A%", {"A%"}},
        {"A_", {"A_\\C"}},
        {"Absent", {}},
        {"", std::set<std::string>(sections.begin(), sections.end())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deleted);
        std::set<std::string> expected;
        for (const std::string& s : sections) {
            ASSERT_TRUE(store_.writeInt(s, "v", 1));
            if (c.gone.count(s) == 0) expected.insert(s + "|v");
        }
        EXPECT_TRUE(store_.deleteSection(c.deleted));
        EXPECT_EQ(keys(), expected);
        ASSERT_TRUE(store_.deleteSection(""));
    }
}

TEST_F(SqliteStoreTest, TextsKeepEveryByte) {
    std::string all;
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    ASSERT_TRUE(store_.writeString("S", "All", all));
    EXPECT_EQ(store_.readString("S", "All", ""), all);
    ASSERT_TRUE(store_.writeString("S", "Long", std::string(100000, '\xB1')));
    EXPECT_EQ(store_.readString("S", "Long", ""), std::string(100000, '\xB1'));
    EXPECT_EQ(testing::storedRows(file()).at("S|All").substr(0, 5), "text:");
}

TEST_F(SqliteStoreTest, ValuesPutInByHand) {
    ASSERT_TRUE(store_.writeInt("S", "Made", 1));
    store_.close();
    sql("INSERT INTO entries VALUES('S', 'Wide', 4294967291), ('S', 'Real', 1.5), "
        "('S', 'Blob', x'41004243')");
    EXPECT_EQ(store_.readInt("S", "Wide", 0), -5);  // the low 32 bits, as a DWORD
    EXPECT_EQ(store_.readInt("S", "Real", 7), 7);
    EXPECT_EQ(store_.readString("S", "Real", "d"), "d");
    EXPECT_EQ(store_.readString("S", "Blob", ""), std::string("A\0BC", 4));
    EXPECT_EQ(store_.readInt("S", "Blob", 7), 7);
}

// ---- Locked, read-only and full stores -------------------------------------------
// Each runs the store in a child process of its own where it must be someone
// else (root is not held back by permission bits) or must mount a file system.

namespace faults {

using tqx::testing::waitForChild;

bool exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

constexpr uid_t kNobody = 65534;
inline gid_t kNobodyGroup() { return 65534; }

}  // namespace faults

// Another process holds the store locked for far longer than the busy
// timeout: the first access of this process gives up after the timeout, as
// a failed read (not as a value), and reads the stored value once the lock
// has gone.
TEST_F(SqliteStoreTest, AStoreLockedByAnotherProcessIsWaitedForOnlyUpToTheBusyTimeout) {
    ASSERT_TRUE(store_.writeInt("Device-1\\Others", "Runs", 1001));
    store_.close();
    tqx::testing::StoreLockedElsewhere holder(file().string());
    ASSERT_TRUE(holder.locked()) << "the other process could not lock the store";

    // Two threads make the store's first access at once: each waits out the
    // busy timeout on its own, neither behind the other's wait.
    settings::SqliteStore fresh(file().string());
    const auto start = std::chrono::steady_clock::now();
    bool otherRefused = false;
    std::thread other([&] { otherRefused = !fresh.writeInt("Device-1\\Others", "Other", 1); });
    EXPECT_EQ(fresh.readInt("Device-1\\Others", "Runs", -1), -1);
    EXPECT_TRUE(fresh.lastReadFailed()) << "the default stood in for a stored value";
    EXPECT_EQ(platform::lastError(), platform::kErrorBusy);
    other.join();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(otherRefused);
    EXPECT_LT(waited, std::chrono::milliseconds(9000))
        << "both gave up after one busy timeout (5 s), not one after the other nor as long as the lock";
    std::printf("[ figures  ] two first accesses of a locked store gave up after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));

    EXPECT_EQ(holder.release(), 0);
    EXPECT_EQ(fresh.readInt("Device-1\\Others", "Runs", -1), 1001);
    EXPECT_FALSE(fresh.lastReadFailed());
}

// A store that this process may read but not write: values read back as
// stored, writes fail with 5, and no log or index file is left beside it.
struct ReadOnlyCase {
    const char* name;
    bool directoryReadOnly;
    bool fileReadOnly;
};

class ReadOnlyStore : public SqliteStoreTest, public ::testing::WithParamInterface<ReadOnlyCase> {};

TEST_P(ReadOnlyStore, ReadsAsStoredRefusesWritesAndLeavesNoFiles) {
    const ReadOnlyCase& c = GetParam();
    const fs::path storeDir = dir_.path() / "store";
    fs::create_directories(storeDir);
    settings::SqliteStore maker((storeDir / "s.sqlite3").string());
    ASSERT_TRUE(maker.writeInt("Device-1\\Others", "Runs", 1001));
    ASSERT_TRUE(maker.writeString("Device-1\\Others", "Note", "kept"));
    maker.close();
    const fs::path path = storeDir / "s.sqlite3";
    ASSERT_FALSE(faults::exists(path.string() + "-wal"));

    // As root the reader is nobody, and what it may not write belongs to root.
    const bool asNobody = geteuid() == 0;
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    if (asNobody) {
        ASSERT_EQ(chown(storeDir.c_str(), c.directoryReadOnly ? 0 : faults::kNobody, 0), 0);
        ASSERT_EQ(chown(path.c_str(), c.fileReadOnly ? 0 : faults::kNobody, 0), 0);
        ASSERT_EQ(chmod(storeDir.c_str(), 0755), 0);
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    } else {
        ASSERT_EQ(chmod(storeDir.c_str(), c.directoryReadOnly ? 0555 : 0755), 0);
        ASSERT_EQ(chmod(path.c_str(), c.fileReadOnly ? 0444 : 0644), 0);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (asNobody && (setgid(faults::kNobodyGroup()) != 0 || setuid(faults::kNobody) != 0)) _exit(100);
        int findings = 0;
        {
            settings::SqliteStore reader(path.string());
            if (reader.readInt("Device-1\\Others", "Runs", -1) != 1001) findings |= 1;
            if (reader.readString("Device-1\\Others", "Note", "default") != "kept") findings |= 2;
            if (reader.lastReadFailed()) findings |= 4;
            if (reader.writeInt("Device-1\\Others", "Runs", 7) ||
                platform::lastError() != platform::kErrorAccessDenied)
                findings |= 8;
            reader.close();
        }
        if (faults::exists(path.string() + "-wal") || faults::exists(path.string() + "-shm")) findings |= 16;
        _exit(findings);
    }
    EXPECT_EQ(faults::waitForChild(child), 0)
        << "1: integer not as stored, 2: text not as stored, 4: read reported failed, 8: write not refused with 5, "
           "16: -wal or -shm left behind";
    chmod(storeDir.c_str(), 0755);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReadOnlyStore,
                         ::testing::Values(ReadOnlyCase{"Directory", true, false}, ReadOnlyCase{"File", false, true},
                                           ReadOnlyCase{"Both", true, true}),
                         [](const ::testing::TestParamInfo<ReadOnlyCase>& p) { return std::string(p.param.name); });

// A volume with 248 KB free and an 8 KB store: thousands of saves go on
// succeeding, since the log is kept small. Needs a small tmpfs, mounted in
// a mount namespace of the child's own.
TEST_F(SqliteStoreTest, ANearlyFullVolumeKeepsTakingSavesWhileTheStoreFits) {
    const fs::path mountPoint = dir_.path() / "small";
    fs::create_directories(mountPoint);
    int reason[2];
    ASSERT_EQ(pipe(reason), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(reason[0]);
        auto skip = [&](const char* what) {
            char text[160];
            const int n = std::snprintf(text, sizeof text, "%s: %s", what, std::strerror(errno));
            (void)!write(reason[1], text, static_cast<std::size_t>(n));
            _exit(77);
        };
        if (unshare(CLONE_NEWNS) != 0) skip("no mount namespace of its own");
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) skip("mounts cannot be made private");
        if (mount("tqx-small", mountPoint.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) skip("cannot mount a tmpfs");
        {
            // Fill the volume but for 248 KB.
            struct statvfs v {};
            statvfs(mountPoint.c_str(), &v);
            const long long fill = static_cast<long long>(v.f_bavail) * static_cast<long long>(v.f_frsize) - 248 * 1024;
            const int fd = ::open((mountPoint / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
            std::string block(4096, 'f');
            for (long long done = 0; done + 4096 <= fill; done += 4096) (void)!::write(fd, block.data(), block.size());
            ::close(fd);
        }
        settings::SqliteStore store((mountPoint / "s.sqlite3").string());
        int failedAt = 0;
        for (int save = 1; save <= 500 && failedAt == 0; ++save) {
            for (int field = 0; field < 19; ++field) {
                if (!store.writeInt("Device-3\\ADPara", "Field" + std::to_string(field), save * 100 + field)) {
                    failedAt = save;
                    break;
                }
            }
        }
        const bool readBack = store.readInt("Device-3\\ADPara", "Field7", -1) == 500 * 100 + 7;
        store.close();
        if (failedAt != 0) {
            char text[160];
            const int n = std::snprintf(text, sizeof text, "save %d failed (last error %u)", failedAt,
                                        static_cast<unsigned>(platform::lastError()));
            (void)!write(reason[1], text, static_cast<std::size_t>(n));
            _exit(1);
        }
        _exit(readBack ? 0 : 2);
    }
    close(reason[1]);
    char text[160] = {};
    (void)!read(reason[0], text, sizeof text - 1);
    close(reason[0]);
    const int result = faults::waitForChild(child);
    if (result == 77) GTEST_SKIP() << "no small volume to fill (" << text << ")";
    EXPECT_EQ(result, 0) << text;
}

}  // namespace
}  // namespace tqx
