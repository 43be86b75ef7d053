// The error log as a user's program meets it: lookups through the real
// library, and the log file that an ended process leaves.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/e2e/host_acceptance.h"

namespace {

using namespace tqx::test::host;
using tqx::test::isHandle;


TEST_F(HostTest, LookupsGiveTheNewestMessageOfExactlyThatNameAndTheCallersLastError) {
    serve({"--card", "2"});
    TQX5903_HANDLE card = open(0);
    ASSERT_TRUE(isHandle(card));

    std::uint32_t code = 0;
    EXPECT_EQ(TQX5903_WriteFile(nullptr, "x", 1), 0);
    EXPECT_EQ(lookup("TQX5903_WriteFile", &code), "FileObject handle is invalid...[TQX5903_WriteFile]");
    EXPECT_EQ(code, 1u);

    // A newer entry of the same name wins, and a lookup leaves it in place.
    const std::string file = path("readonly.bin").string();
    putContents(file, "abc");
    TQX5903_HANDLE f = TQX5903_CreateFileObject(card, file.c_str(), 0x0040);
    ASSERT_TRUE(isHandle(f));
    EXPECT_EQ(TQX5903_WriteFile(f, "x", 1), 0);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(lookup("TQX5903_WriteFile"), "Write file failed...[TQX5903_WriteFile]");
    EXPECT_EQ(TQX5903_ReleaseFile(f), 1);

    // Only the exact function name finds an entry.
    for (const char* other : {"tqx5903_writefile", "TQX5903_WriteFile ", "Write file failed...", "1(Dec)", ""}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(lookup(other, &code), std::string("No error message[") + other + "]");
        EXPECT_EQ(code, 1u) << "the calling thread's value";
    }
    // Read only now: where the value is the system's own, the test's own
    // file calls may change it.
    EXPECT_EQ(contentsOf(file), "abc");

    // A code-2 entry; another thread sees the message but keeps its own value.
    EXPECT_EQ(TQX5903_CreateFileObject(card, nullptr, 0x1001), TQX5903_INVALID_HANDLE);
    EXPECT_EQ(lookup("TQX5903_CreateFileObject", &code), "File name can't be empty...[TQX5903_CreateFileObject]");
    EXPECT_EQ(code, 2u);
    std::thread([] {
        std::uint32_t own = 99;
        EXPECT_EQ(lookup("TQX5903_CreateFileObject", &own), "File name can't be empty...[TQX5903_CreateFileObject]");
        EXPECT_EQ(own, 0u);
    }).join();
}

// One line per entry, oldest first, in the directory that is current when
// the process ends, replacing a read-only older file.
TEST_F(HostTest, TheLogFileOfAnEndedProcessHoldsOneLinePerEntry) {
    serve({"--card", "1"});
    const fs::path start = makeDir("start"), end = makeDir("end");
    putContents(end / "TQX5903Err.log", std::string(5000, 'z'));
    ASSERT_EQ(chmod((end / "TQX5903Err.log").string().c_str(), 0444), 0);

    const std::time_t before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    Child child({"werr", "2", "card", "0", "fopen", "", "0x0000", "card", "7", "cd", end.string()}, start);
    std::string out;
    ASSERT_EQ(child.finish(&out), 0);
    const std::time_t after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    EXPECT_EQ(out, "card 1\nfopen 0 " + std::to_string(kEmptyPathOpenError) + "\ncard 0\n");
    EXPECT_FALSE(fs::exists(start / "TQX5903Err.log"));

    struct stat st {};
    ASSERT_EQ(stat((end / "TQX5903Err.log").string().c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u) << "the read-only file was made writable";
    const std::string text = contentsOf(end / "TQX5903Err.log");
    const std::regex line(R"((\d{4})/(\d\d)/([ \d]\d) (\d\d):(\d\d):(\d\d):(\d{3})   \[([^\]]*)\] (.*)  (-?\d+)\(Dec\)\r\n)");
    struct Expected {
        const char *name, *message, *code;
    };
    const Expected expected[] = {
        {"TQX5903_WriteFile", "FileObject handle is invalid...", "1"},
        {"TQX5903_WriteFile", "FileObject handle is invalid...", "1"},
        {"TQX5903_CreateDevice", "Sorry, there are no device drivers found in your system", "1"},
    };
    auto it = std::sregex_iterator(text.begin(), text.end(), line);
    std::size_t covered = 0;
    for (const auto& e : expected) {
        ASSERT_NE(it, std::sregex_iterator()) << text;
        const std::smatch& m = *it;
        EXPECT_EQ(m.position(0), static_cast<long>(covered)) << "nothing between lines";
        covered += m.length(0);
        EXPECT_EQ(m[8], e.name);
        EXPECT_EQ(m[9], e.message);
        EXPECT_EQ(m[10], e.code);
        // A true UTC+8 wall-clock time, taken while the child ran.
        std::tm t{};
        t.tm_year = std::stoi(m[1]) - 1900;
        t.tm_mon = std::stoi(m[2]) - 1;
        t.tm_mday = std::stoi(m[3]);
        t.tm_hour = std::stoi(m[4]);
        t.tm_min = std::stoi(m[5]);
        t.tm_sec = std::stoi(m[6]);
        EXPECT_LT(t.tm_hour, 24);
        const std::time_t stamped = timegm(&t) - 8 * 3600;
        EXPECT_GE(stamped, before);
        EXPECT_LE(stamped, after);
        if (t.tm_mday < 10) {
            EXPECT_EQ(m.str(3)[0], ' ') << "the day is padded with a blank";
        }
        ++it;
    }
    EXPECT_EQ(covered, text.size()) << text;
}

TEST_F(HostTest, TheLogKeeps257EntriesAndTheNextAppendStartsItAfresh) {
    serve({"--card", "1"});
    struct Case {
        const char* appends;
        std::size_t lines;
    };
    for (const Case c : {Case{"0", 0}, Case{"256", 256}, Case{"257", 257}, Case{"258", 1}, Case{"600", 86}}) {
        SCOPED_TRACE(c.appends);
        const fs::path dir = makeDir(std::string("log") + c.appends);
        putContents(dir / "TQX5903Err.log", "older run\r\n");
        Child child({"werr", c.appends}, dir);
        ASSERT_EQ(child.finish(), 0);
        const std::string text = contentsOf(dir / "TQX5903Err.log");
        std::size_t lines = 0;
        for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(text.find("older run"), std::string::npos);
    }
}

}  // namespace
