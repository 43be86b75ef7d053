// A process killed outright in the middle of saving a card's parameters
// leaves a store that opens, with everything written before the kill intact.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "TQX5903.h"

namespace {

namespace fs = std::filesystem;

// Field positions in the order the store receives them (the record's order,
// except that TriggerType goes before TriggerSource).
constexpr int kWriteOrder[15] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 10, 12, 13, 14};

ADPara recordOf(int32_t value) {
    ADPara p;
    int32_t* f = &p.CheckStsMode;
    for (int i = 0; i < 15; ++i) f[i] = value;
    return p;
}

// Saves ever newer records, each field carrying the iteration number, and
// reports every completed save on `progress`.
[[noreturn]] void saveForever(int progress) {
    for (int32_t i = 1;; ++i) {
        const ADPara p = recordOf(i);
        if (TQX5903_SaveParaAD(nullptr, &p) != 1) _exit(2);
        if (write(progress, &i, sizeof i) != sizeof i) _exit(3);
    }
}

TEST(StoreCrash, AKilledSaveLosesNothingThatWasWrittenBeforeIt) {
    const fs::path dir = fs::temp_directory_path() / ("tqx-store-crash-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);

    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipeFds[0]);
            saveForever(pipeFds[1]);
        }
        close(pipeFds[1]);

        // Let a few saves complete, then kill at a moment that varies.
        int32_t completed = 0, i = 0;
        while (completed < 3 + round && read(pipeFds[0], &i, sizeof i) == sizeof i) completed = i;
        std::this_thread::sleep_for(std::chrono::microseconds(137 * (round + 1)));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the saver failed by itself: " << status;
        while (read(pipeFds[0], &i, sizeof i) == sizeof i) completed = i;
        close(pipeFds[0]);

        // Every field holds the last completed save or the one after it, and
        // the newer values form a prefix in the order they were written.
        ADPara loaded{};
        ASSERT_EQ(TQX5903_LoadParaAD(nullptr, &loaded), 1);
        const int32_t* f = &loaded.CheckStsMode;
        bool older = false;
        for (int position : kWriteOrder) {
            const int32_t v = f[position];
            EXPECT_TRUE(v == completed || v == completed + 1) << "field " << position << " = " << v;
            if (v == completed) older = true;
            else EXPECT_FALSE(older) << "field " << position << " is newer than a field written before it";
        }
        // And the store still takes writes.
        EXPECT_EQ(TQX5903_SaveParaInt(nullptr, "after the crash", round), 1);
        EXPECT_EQ(TQX5903_LoadParaInt(nullptr, "after the crash", -1), round);
    }
    fs::remove_all(dir);
}

}  // namespace
