// Stores a user may meet that are not in a sound state: damaged files, a
// store another process holds locked, a volume too small for the
// write-ahead log, and places that another user prepared.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "TQX5903.h"
#include "platform/errors.h"
#include "settings/settings.h"
#include "tests/settings/settings_fixture.h"
#include "tests/settings/store_processes.h"

namespace tqx {
namespace {

namespace fs = std::filesystem;
using testing::SettingsTest;
using testing::TempDir;

std::string contentsOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void putContents(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

bool sameRecord(const ADPara& a, const ADPara& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

constexpr ADPara kDefaults = {0, 0, 0, 1, 25000, 3, 1000, 1, 0, 0, 0, 0, 0, 10, 0};

using tqx::testing::waitForChild;

// ---- Damaged store files ---------------------------------------------------------

// A store that several saves made, spread over many pages, and closed so
// that everything is in the database file itself.
void makeStoreOfManyPages(const fs::path& file) {
    settings::SqliteStore maker(file.string());
    std::vector<settings::Write> writes;
    std::vector<std::string> names;
    const std::string text(300, 't');
    for (int i = 0; i < 200; ++i) names.push_back("Name" + std::to_string(i));
    for (const auto& name : names) writes.push_back({"Device-1\\Others", name, std::string_view(text)});
    ASSERT_TRUE(maker.writeAll(writes, {}));
    maker.close();
}

TEST_F(SettingsTest, ADamagedStoreFailsLoadsIsNeverWrittenAndAResetSetsItAside) {
    driver.addCard(3).logicalIdAnswer = 1;
    void* h = card(0);
    const struct {
        const char* what;
        std::function<void(const fs::path&)> damage;
    } cases[] = {
        {"garbage over the header",
         [](const fs::path& f) {
             makeStoreOfManyPages(f);
             std::string bytes = contentsOf(f);
             for (std::size_t i = 0; i < 100; ++i) bytes[i] = static_cast<char>(0xA5 ^ i);
             putContents(f, bytes);
         }},
        {"a random file of 20 KB",
         [](const fs::path& f) {
             std::mt19937 random(5903);
             std::string bytes(20 * 1024, '\0');
             for (char& c : bytes) c = static_cast<char>(random());
             putContents(f, bytes);
         }},
        {"the last 1000 bytes cut off",
         [](const fs::path& f) {
             makeStoreOfManyPages(f);
             fs::resize_file(f, fs::file_size(f) - 1000);
         }},
        {"a page inside overwritten",
         [](const fs::path& f) {
             makeStoreOfManyPages(f);
             std::string bytes = contentsOf(f);
             for (std::size_t i = 4096 * 3; i < 4096 * 3 + 200; ++i) bytes[i] = 'x';
             putContents(f, bytes);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        settings::userStore();  // let go of the connection to the last case's file
        static_cast<settings::SqliteStore&>(settings::userStore()).close();
        fs::create_directories(storeFile().parent_path());
        for (const auto& entry : fs::directory_iterator(storeFile().parent_path())) fs::remove(entry.path());
        c.damage(storeFile());
        const std::string damaged = contentsOf(storeFile());

        ADPara record{};
        record.Frequency = 1234;
        platform::setLastError(0);
        EXPECT_EQ(TQX5903_LoadParaAD(h, &record), 0);
        EXPECT_EQ(platform::lastError(), platform::kErrorBadDb);
        EXPECT_TRUE(sameRecord(record, kDefaults));
        record.Frequency = 1234;
        EXPECT_EQ(TQX5903_SaveParaAD(h, &record), 0);
        EXPECT_EQ(TQX5903_SaveParaInt(h, "A", 1), 0);
        char buffer[16];
        EXPECT_EQ(TQX5903_LoadParaString(h, "Name1", buffer, "d"), 0);
        EXPECT_EQ(contentsOf(storeFile()), damaged) << "the damaged file was written";

        // The explicit reset keeps the file under another name, byte for
        // byte, and the store starts over.
        EXPECT_EQ(TQX5903_ResetParaAD(h, &record), 1);
        EXPECT_TRUE(sameRecord(record, kDefaults));
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(storeFile().parent_path()))
            if (entry.path().filename().string().find(".sqlite3.damaged-") != std::string::npos &&
                entry.path().filename().string().find("-wal") == std::string::npos &&
                entry.path().filename().string().find("-shm") == std::string::npos)
                aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(contentsOf(aside[0]), damaged);
        record.Frequency = 1234;
        EXPECT_EQ(TQX5903_SaveParaAD(h, &record), 1);
        record = ADPara{};
        EXPECT_EQ(TQX5903_LoadParaAD(h, &record), 1);
        EXPECT_EQ(record.Frequency, 1234);
    }
}

// A sound store is left where it is by a reset; only its card's record goes.
TEST_F(SettingsTest, AResetOfASoundStoreSetsNothingAside) {
    driver.addCard(3).logicalIdAnswer = 1;
    void* h = card(0);
    ADPara record{};
    record.Frequency = 1234;
    ASSERT_EQ(TQX5903_SaveParaAD(h, &record), 1);
    ASSERT_EQ(TQX5903_SaveParaInt(h, "Kept", 5), 1);
    EXPECT_EQ(TQX5903_ResetParaAD(h, &record), 1);
    EXPECT_EQ(TQX5903_LoadParaInt(h, "Kept", 0), 5);
    for (const auto& entry : fs::directory_iterator(storeFile().parent_path()))
        EXPECT_EQ(entry.path().filename().string().find("damaged"), std::string::npos) << entry.path();
}

// ---- A store held locked ---------------------------------------------------------

// Another process holds the store locked for far longer than a call may
// wait: a load and a reset each give up after one wait of 5 s in all (not
// 5 s per value), the load as a failure with the defaults, never with a
// record read in part.
TEST_F(SettingsTest, ALockedStoreBoundsAWholeLoadAndResetByOneWait) {
    driver.addCard(3).logicalIdAnswer = 1;
    void* h = card(0);
    ADPara saved{};
    saved.Frequency = 100000;
    ASSERT_EQ(TQX5903_SaveParaAD(h, &saved), 1);
    static_cast<settings::SqliteStore&>(settings::userStore()).close();

    tqx::testing::StoreLockedElsewhere holder(storeFile().string());
    ASSERT_TRUE(holder.locked()) << "the other process could not lock the store";

    using Clock = std::chrono::steady_clock;
    ADPara record{};
    auto start = Clock::now();
    EXPECT_EQ(TQX5903_LoadParaAD(h, &record), 0);
    EXPECT_EQ(platform::lastError(), platform::kErrorBusy);
    const auto loadTook = Clock::now() - start;
    EXPECT_TRUE(sameRecord(record, kDefaults));
    start = Clock::now();
    EXPECT_EQ(TQX5903_ResetParaAD(h, &record), 1);
    const auto resetTook = Clock::now() - start;
    EXPECT_LT(loadTook, std::chrono::milliseconds(7000));
    EXPECT_GE(loadTook, std::chrono::milliseconds(4500));
    EXPECT_LT(resetTook, std::chrono::milliseconds(7000));
    std::printf("[ figures  ] on a locked store a load gave up after %lld ms, a reset after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(loadTook).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(resetTook).count()));

    EXPECT_EQ(holder.release(), 0);
    EXPECT_EQ(TQX5903_LoadParaAD(h, &record), 1);
    EXPECT_EQ(record.Frequency, 100000) << "the reset that gave up deleted nothing";
}

// ---- A small volume ----------------------------------------------------------------

// A 40 KB volume cannot hold the write-ahead log and its 32 KB index beside
// the store: the store goes over to a rollback journal and takes every
// save. Needs root, for a tmpfs mounted in a mount namespace of the child's
// own.
TEST(SmallVolume, SavesGoOnWithARollbackJournalWhereTheLogDoesNotFit) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs in a private mount namespace";
    TempDir dir;
    const fs::path mountPoint = dir.path() / "small";
    fs::create_directories(mountPoint);
    int reason[2];
    ASSERT_EQ(pipe(reason), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(reason[0]);
        auto tell = [&](const std::string& text) { (void)!write(reason[1], text.data(), text.size()); };
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tqx-tiny", mountPoint.c_str(), "tmpfs", 0, "size=40k,mode=0700") != 0) {
            tell(std::string("cannot mount a small tmpfs: ") + std::strerror(errno));
            _exit(77);
        }
        settings::SqliteStore store((mountPoint / "s.sqlite3").string());
        constexpr int kSaves = 1000;
        for (int save = 1; save <= kSaves; ++save) {
            ADPara record{};
            std::int32_t* fields = &record.CheckStsMode;
            for (int f = 0; f < 15; ++f) fields[f] = save * 100 + f;
            if (settings::saveParaAD(store, nullptr, record) != 1) {
                tell("save " + std::to_string(save) + " failed, last error " + std::to_string(platform::lastError()));
                _exit(1);
            }
        }
        ADPara loaded{};
        if (settings::loadParaAD(store, nullptr, loaded) != 1 || loaded.Frequency != kSaves * 100 + 4) _exit(2);
        store.close();
        // The file is an ordinary SQLite database that a reader opens as before.
        sqlite3* db = nullptr;
        sqlite3_stmt* s = nullptr;
        int value = -1;
        if (sqlite3_open_v2((mountPoint / "s.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, "SELECT value FROM entries WHERE name = 'Frequency'", -1, &s, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            value = sqlite3_column_int(s, 0);
        sqlite3_finalize(s);
        sqlite3_close(db);
        _exit(value == kSaves * 100 + 4 ? 0 : 3);
    }
    close(reason[1]);
    char text[200] = {};
    (void)!read(reason[0], text, sizeof text - 1);
    close(reason[0]);
    const int result = waitForChild(child);
    if (result == 77) GTEST_SKIP() << text;
    EXPECT_EQ(result, 0) << text << " (2: the last save did not load back, 3: the file did not read back)";
}

// ---- Places another user prepared -----------------------------------------------------

// A link in the store's place is not followed, whoever made it: the store
// reads as a failure, writes fail, and the link's target is never made.
TEST(PlantedStore, ALinkInTheStoresPlaceIsNotFollowed) {
    TempDir dir;
    const fs::path storeDir = dir.path() / "Quorvane";
    fs::create_directories(storeDir);
    fs::permissions(storeDir, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path target = dir.path() / "elsewhere.sqlite3";
    fs::create_symlink(target, storeDir / "TQX5903.sqlite3");

    settings::SqliteStore store((storeDir / "TQX5903.sqlite3").string());
    EXPECT_FALSE(store.writeInt("Device-0", "DevicePhysID", 3));
    EXPECT_EQ(platform::lastError(), platform::kErrorAccessDenied);
    ADPara record{};
    EXPECT_EQ(settings::loadParaAD(store, nullptr, record), 0);
    EXPECT_EQ(settings::saveParaAD(store, nullptr, record), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "the link's target was made";

    // Also when the target is a sound store: it is neither read nor written.
    {
        settings::SqliteStore real(target.string());
        ASSERT_TRUE(real.writeInt("Device-0", "DevicePhysID", 7));
    }
    store.close();
    EXPECT_EQ(store.readInt("Device-0", "DevicePhysID", -1), -1);
    EXPECT_TRUE(store.lastReadFailed());
    EXPECT_FALSE(store.writeInt("Device-0", "DevicePhysID", 3));
    settings::SqliteStore real(target.string());
    EXPECT_EQ(real.readInt("Device-0", "DevicePhysID", -1), 7);
}

// A store directory that others may change, or that another user owns, is
// not trusted: nothing in it is read or written, nothing is made in it.
TEST(PlantedStore, AStoreDirectoryOfAnotherUserOrOpenToOthersIsNotUsed) {
    constexpr uid_t kOtherUser = 4242;
    const struct {
        const char* what;
        fs::perms mode;
        bool otherOwner;
    } cases[] = {
        {"writable by the group", fs::perms::owner_all | fs::perms::group_all, false},
        {"writable by everyone", fs::perms::all, false},
        {"owned by another user", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec,
         true},
        {"owned by another user, open to all", fs::perms::all, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.otherOwner && geteuid() != 0) {
            std::printf("[ skipped  ] %s: needs root to give a directory to uid %u\n", c.what, kOtherUser);
            continue;
        }
        TempDir dir;
        const fs::path storeDir = dir.path() / "Quorvane";
        const fs::path file = storeDir / "TQX5903.sqlite3";
        {
            settings::SqliteStore maker(file.string());
            ASSERT_TRUE(maker.writeInt("Device-1\\Others", "Runs", 1001));
        }
        if (c.otherOwner) {
            ASSERT_EQ(chown(storeDir.c_str(), kOtherUser, kOtherUser), 0);
        }
        fs::permissions(storeDir, c.mode, fs::perm_options::replace);
        const std::string before = contentsOf(file);

        settings::SqliteStore store(file.string());
        EXPECT_EQ(store.readInt("Device-1\\Others", "Runs", -1), -1);
        EXPECT_TRUE(store.lastReadFailed());
        EXPECT_FALSE(store.writeInt("Device-1\\Others", "Runs", 7));
        EXPECT_NE(platform::lastError(), 0u);
        ADPara record{};
        EXPECT_EQ(settings::loadParaAD(store, nullptr, record), 0);
        store.close();
        EXPECT_EQ(contentsOf(file), before);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(storeDir)) names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"TQX5903.sqlite3"});
    }
}

}  // namespace
}  // namespace tqx
