// Several users of one store at once: threads of this process, and separate
// processes that save and load for the same card at the same moment.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "TQX5903.h"
#include "core/core.h"
#include "tests/settings/settings_fixture.h"

extern char** environ;

namespace tqx {
namespace {

namespace fs = std::filesystem;
using testing::SettingsTest;

pid_t spawnStoreUser(int role, int iterations, const fs::path& go) {
    std::vector<std::string> args = {TQX_STORE_USER, std::to_string(role), std::to_string(iterations), go.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, TQX_STORE_USER, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

std::string integrityCheck(const fs::path& file) {
    sqlite3* db = nullptr;
    std::string result;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            result = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return result;
}

TEST_F(SettingsTest, TwoProcessesSavingForTheSameCardLoseNothing) {
    constexpr int kIterations = 150;
    const fs::path go = home_.path() / "go";
    const pid_t first = spawnStoreUser(1, kIterations, go);
    const pid_t second = spawnStoreUser(2, kIterations, go);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    std::ofstream(go) << "go";
    for (pid_t pid : {first, second}) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }

    // Both programs have the same file name, so they shared one store.
    const fs::path file = home_.path() / "config" / "Quorvane" /
                          (core::applicationKeyFromPath(TQX_STORE_USER) + ".sqlite3");
    EXPECT_EQ(integrityCheck(file), "ok");
    const auto rows = testing::storedRows(file);
    for (int role : {1, 2})
        for (int i = 0; i < kIterations; ++i) {
            const std::string key = "Device-1\\Others|r" + std::to_string(role) + "-" + std::to_string(i);
            EXPECT_EQ(rows.count(key) ? rows.at(key) : "", "integer:" + std::to_string(i)) << key;
        }
    EXPECT_EQ(rows.size(), 2u + 2u + 15u + 1u + 2u * kIterations);
}

// A process killed at a random moment of a save leaves the record as one
// whole save wrote it: the last one that finished, or the one it was making.
TEST_F(SettingsTest, ASaveKilledAtAnyMomentLeavesAWholeRecord) {
    driver.addCard(3).logicalIdAnswer = 1;
    void* h = card(0);
    const fs::path file = home_.path() / "config" / "Quorvane" /
                          (core::applicationKeyFromPath(TQX_STORE_SAVER) + ".sqlite3");
    settings::SqliteStore store(file.string());
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    constexpr int kKills = 100;
    int torn = 0;
    std::string first;
    for (int kill = 0; kill < kKills; ++kill) {
        const fs::path ready = home_.path() / ("ready-" + std::to_string(kill));
        std::vector<std::string> args = {TQX_STORE_SAVER, ready.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, TQX_STORE_SAVER, nullptr, nullptr, argv.data(), environ), 0);
        for (int waited = 0; !fs::exists(ready) && waited < 10000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::microseconds(std::rand() % 20000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended on its own, status " << status;

        store.close();  // as a new process would meet the file
        ADPara record{};
        ASSERT_EQ(settings::loadParaAD(store, h, record), 1);
        const std::int32_t* fields = &record.CheckStsMode;
        bool whole = fields[0] != 0;
        for (int f = 1; f < 15; ++f) whole = whole && fields[f] == fields[0];
        if (!whole) {
            ++torn;
            if (first.empty())
                for (int f = 0; f < 15; ++f) first += std::to_string(fields[f]) + " ";
        }
    }
    EXPECT_EQ(torn, 0) << "of " << kKills << " kills left a mixed record, the first: " << first;
    EXPECT_EQ(integrityCheck(file), "ok");
}

TEST_F(SettingsTest, ThreadsShareTheProcessStore) {
    driver.addCard(3).logicalIdAnswer = 1;
    void* h = card(0);
    constexpr int kThreads = 4;
    constexpr int kIterations = 50;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kIterations; ++i) {
                ADPara record{};
                record.Frequency = t * 1000 + i;
                const std::string name = std::string("t").append(std::to_string(t)).append("-").append(std::to_string(i));
                char text[32];
                if (TQX5903_SaveParaAD(h, &record) != 1 || TQX5903_LoadParaAD(h, &record) != 1 ||
                    TQX5903_SaveParaString(h, name.c_str(), name.c_str()) != 1 ||
                    TQX5903_LoadParaString(h, name.c_str(), text, "") != 1 || name != text)
                    ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    char text[32];
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kIterations; ++i) {
            const std::string name = std::string("t").append(std::to_string(t)).append("-").append(std::to_string(i));
            EXPECT_EQ(TQX5903_LoadParaString(h, name.c_str(), text, ""), 1);
            EXPECT_EQ(name, text);
        }
}

}  // namespace
}  // namespace tqx
