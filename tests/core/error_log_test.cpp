#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "TQX5903.h"
#include "core/core.h"
#include "platform/system.h"
#include "tests/fakes/test_support.h"

namespace tqx {
namespace {

using testing::logLines;

class ErrorLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        core::clearLogForTesting();
        platform::setLastError(0);
    }
    std::string lookup(const char* name) {
        char out[512];
        std::memset(out, 'x', sizeof out);
        TQX5903_GetLastErrorEx(name, out);
        return out;
    }
};

TEST_F(ErrorLogTest, EmptyLogGivesNoErrorMessageAndTheThreadsLastError) {
    platform::setLastError(1167);
    char out[128];
    EXPECT_EQ(TQX5903_GetLastErrorEx("TQX5903_ReleaseDevice", out), 1167u);
    EXPECT_STREQ(out, "No error message[TQX5903_ReleaseDevice]");
}

TEST_F(ErrorLogTest, LookupFindsTheNewestEntryOfExactlyThatName) {
    core::logError(1, "TQX5903_ReadDeviceAD", "older");
    core::logError(2, "TQX5903_ReadDeviceAD", "Read data failed...");
    core::logError(1, "TQX5903_InitDeviceAD", "Initialize failed...");
    EXPECT_EQ(lookup("TQX5903_ReadDeviceAD"), "Read data failed...[TQX5903_ReadDeviceAD]");
    EXPECT_EQ(lookup("TQX5903_ReadDeviceAD"), "Read data failed...[TQX5903_ReadDeviceAD]") << "lookups do not remove";

    // Only the function name is compared, byte for byte.
    for (const char* miss : {"tqx5903_readdevicead", "TQX5903_ReadDeviceAD ", "TQX5903_ReadDevice",
                             "Read data failed...", "2(Dec)", ""}) {
        EXPECT_EQ(lookup(miss), std::string("No error message[") + miss + "]") << miss;
    }
    EXPECT_EQ(core::logSize(), 3u);
}

TEST_F(ErrorLogTest, ReturnsTheValueFromBeforeTheCallAndSetsItOnlyForNonzeroCodes) {
    core::logError(2, "F", "m");
    char out[64];
    EXPECT_EQ(TQX5903_GetLastErrorEx("F", out), 2u);

    platform::setLastError(77);
    core::logError(0, "F", "zero");
    EXPECT_EQ(platform::lastError(), 77u);
    core::logError(-5, "G", "negative");
    EXPECT_EQ(platform::lastError(), static_cast<std::uint32_t>(-5));

    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].codeText, "0(Dec)");
    EXPECT_EQ(lines[2].codeText, "-5(Dec)");
}

TEST_F(ErrorLogTest, NullArgumentsWriteNothing) {
    platform::setLastError(9);
    char out[8] = "keep";
    EXPECT_EQ(TQX5903_GetLastErrorEx(nullptr, out), 9u);
    EXPECT_STREQ(out, "keep");
    EXPECT_EQ(TQX5903_GetLastErrorEx("F", nullptr), 9u);
}

TEST_F(ErrorLogTest, TheLogHolds257EntriesAndTheNextAppendStartsAfresh) {
    for (int i = 0; i < 256; ++i) core::logError(1, "F", std::to_string(i));
    core::logError(1, "F", "257th");
    EXPECT_EQ(core::logSize(), 257u);
    core::logError(1, "G", "258th");
    EXPECT_EQ(core::logSize(), 1u);
    EXPECT_EQ(lookup("F"), "No error message[F]");
    EXPECT_EQ(lookup("G"), "258th[G]");
}

TEST_F(ErrorLogTest, RenderedLinesKeepTheLayoutAndTheMessageBytes) {
    const char gbk[] = "\xC9\xE8\xB1\xB8\xBE\xE4\xB1\xFA" "hDevice" "\xCE\xDE\xD0\xA7";
    core::logError(1, "TQX5903_WriteDeviceDA", gbk);
    core::logError(2, "TQX5903_ReadDeviceAD", "Read data failed...");
    const std::string text = core::renderLog();
    const std::string first = text.substr(0, text.find("\r\n") + 2);
    ASSERT_EQ(first.size(), 23u + 4 + 21 + 2 + 19 + 2 + 6 + 2);
    EXPECT_EQ(first.substr(23), std::string("   [TQX5903_WriteDeviceDA] ") + gbk + "  1(Dec)\r\n");
    EXPECT_EQ(text.substr(first.size() + 23), "   [TQX5903_ReadDeviceAD] Read data failed...  2(Dec)\r\n");
}

struct TimestampCase {
    platform::UtcTime time;
    const char* text;
};

TEST(Timestamp, FieldsArePaddedAsTheLogFileShowsThem) {
    const TimestampCase cases[] = {
        {{2026, 1, 6, 3, 4, 5, 5}, "2026/01/ 6 03:04:05:005"},
        {{2026, 12, 23, 23, 59, 59, 999}, "2026/12/23 23:59:59:999"},
        {{987, 7, 10, 0, 0, 0, 0}, "0987/07/10 00:00:00:000"},
    };
    for (const auto& c : cases) EXPECT_EQ(core::formatTimestamp(c.time), c.text);
}

TEST_F(ErrorLogTest, TimestampIsTheCurrentTimeInUtcPlusEight) {
    core::logError(1, "F", "m");
    const std::string stamp = logLines().at(0).timestamp;
    std::tm parsed{};
    ASSERT_NE(strptime(stamp.c_str(), "%Y/%m/%d %H:%M:%S", &parsed), nullptr) << stamp;
    const std::time_t logged = timegm(&parsed);  // the stamp read as if it were UTC
    const std::time_t expected = std::time(nullptr) + 8 * 3600;
    EXPECT_LE(std::abs(static_cast<long>(logged - expected)), 5) << stamp;
    EXPECT_LT(parsed.tm_hour, 24);
}

TEST_F(ErrorLogTest, ConcurrentAppendsAndLookupsStayConsistent) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string name = std::string("F").append(std::to_string(t));
            char out[128];
            for (int i = 0; i < kPerThread; ++i) {
                core::logError(t + 1, name, "message " + name);
                TQX5903_GetLastErrorEx(name.c_str(), out);
                // Another thread may have emptied the log in between, but a
                // hit is always this thread's own message.
                const std::string got = out;
                EXPECT_TRUE(got == "message " + name + "[" + name + "]" || got == "No error message[" + name + "]")
                    << got;
                // The last-error value is per thread.
                EXPECT_EQ(platform::lastError(), static_cast<std::uint32_t>(t + 1));
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_LE(core::logSize(), core::kMaxLogEntries + 1);
    for (const auto& line : logLines()) EXPECT_EQ(line.message, "message " + line.functionName);
}

// Appends on many threads at once: the log holds exactly what the same
// number of appends one after another would leave (the 258th starts it
// afresh), and each thread's entries keep their order.
TEST_F(ErrorLogTest, ConcurrentAppendsKeepTheCountAndEachThreadsOrder) {
    constexpr int kThreads = 8;
    for (const int perThread : {32, 1000}) {
        core::clearLogForTesting();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, perThread] {
                const std::string name = "F" + std::to_string(t);
                for (int i = 0; i < perThread; ++i) core::logError(1, name, std::to_string(i));
            });
        }
        for (auto& th : threads) th.join();
        const std::size_t total = static_cast<std::size_t>(kThreads * perThread);
        const std::size_t expected = (total - 1) % (core::kMaxLogEntries + 1) + 1;
        EXPECT_EQ(core::logSize(), expected) << total << " appends";
        const auto lines = logLines();
        ASSERT_EQ(lines.size(), expected);
        std::vector<int> last(kThreads, -1);
        for (const auto& line : lines) {
            const int t = std::stoi(line.functionName.substr(1));
            const int i = std::stoi(line.message);
            EXPECT_GT(i, last[static_cast<std::size_t>(t)]) << line.functionName;
            last[static_cast<std::size_t>(t)] = i;
        }
    }
}

// Lookups that follow each other without pause on many threads must not
// keep an append waiting: the log's lock would otherwise always have a
// reader inside.
TEST_F(ErrorLogTest, AppendsGoThroughWhileOtherThreadsLookUpWithoutPause) {
    // More readers than processors, so that one is always inside the lock.
    const int kReaders = static_cast<int>(std::max(8u, std::thread::hardware_concurrency()));
    constexpr int kAppends = 300;
    // A full log whose looked-up name is in the oldest entry only, so that
    // each lookup holds the lock for a whole search.
    core::logError(2, "TQX5903_ReadDeviceAD", "Read data failed...");
    while (core::logSize() <= core::kMaxLogEntries) core::logError(1, "TQX5903_ReleaseDevice", "Device handle is invalid ...");
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&stop] {
            char out[128];
            while (!stop.load(std::memory_order_relaxed)) TQX5903_GetLastErrorEx("TQX5903_ReadDeviceAD", out);
        });
    }
    std::atomic<bool> appended{false};
    std::thread writer([&appended] {
        for (int i = 0; i < kAppends; ++i) core::logError(2, "TQX5903_ReadDeviceAD", "Read data failed...");
        appended.store(true);
    });
    // Only a bound against a hang: the appends take milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!appended.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool done = appended.load();
    stop.store(true);
    writer.join();
    for (auto& r : readers) r.join();
    EXPECT_TRUE(done) << "appends were held up by the lookups";
    EXPECT_EQ(lookup("TQX5903_ReadDeviceAD"), "Read data failed...[TQX5903_ReadDeviceAD]");
}

TEST(ApplicationKey, IsTheFileNameWithoutDirectoryLibPrefixOrSuffixes) {
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/lib/libTQX5903.so.1", "TQX5903"},
        {"libTQX5903.so.1.0.0", "TQX5903"},
        {"/opt/x/TQX5903.dll", "TQX5903"},
        {"/tmp/device_tests", "device_tests"},
        {"/a.b/library.so", "rary"},
    };
    for (const auto& [path, key] : cases) EXPECT_EQ(core::applicationKeyFromPath(path), key) << path;
    EXPECT_EQ(core::vendorKey(), "Quorvane");
}

}  // namespace
}  // namespace tqx
