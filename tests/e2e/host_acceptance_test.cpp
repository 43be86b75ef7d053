// The library's host side as a user's program meets it: the real shared
// library, virtual cards served by `tqx5903 sim` in another process, the
// error log written to disk when a process ends, the settings store file,
// real files, threads, events and standard input. Only exported functions
// are called; the store is looked at with SQLite directly, as a user would
// with the sqlite3 command line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TQX5903.h"
#include "tests/e2e/served_cards.h"
#include "tests/e2e/sim_process.h"

extern char** environ;

namespace {

using tqx::test::SimProcess;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using tqx::test::isHandle;

TQX5903_HANDLE handleFrom(std::intptr_t value) { return reinterpret_cast<TQX5903_HANDLE>(value); }

// GetLastErrorEx's text for `function`, and its result.
std::string lookup(const char* function, std::uint32_t* lastError = nullptr) {
    char buffer[256];
    std::memset(buffer, 0x55, sizeof buffer);
    const std::uint32_t code = TQX5903_GetLastErrorEx(function, buffer);
    if (lastError != nullptr) *lastError = code;
    return buffer;
}

std::string contentsOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void putContents(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// host_child (tests/e2e/host_child.c), or another program, as a child
// process in `cwd`, with this
// process's environment; its standard input is a pipe that the test writes
// and closes, its standard output is collected.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::string& cwd,
          const std::string& program = TQX_HOST_CHILD_PATH) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        if (posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Child() {
        closeInput();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void write(const std::string& bytes) {
        if (in_ >= 0) [[maybe_unused]] auto n = ::write(in_, bytes.data(), bytes.size());
    }
    void closeInput() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    // The next line of its output (without the newline), or "" at its end.
    std::string line() {
        std::string text;
        char c;
        while (out_ >= 0 && ::read(out_, &c, 1) == 1) {
            if (c == '\n') return text;
            text.push_back(c);
        }
        return text;
    }
    // Closes its input, reads the rest of its output and gives its exit
    // status (-1 when it did not exit normally).
    int finish(std::string* rest = nullptr) {
        closeInput();
        std::string all;
        for (std::string l; !(l = line()).empty();) all += l + "\n";
        if (rest != nullptr) *rest = all;
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

// The settings store file as rows "section|name" -> value ("i:N" or "t:TEXT").
using Rows = std::map<std::string, std::string>;

Rows storeRows(const std::string& path) {
    Rows rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT section, name, value FROM entries", -1, &s, nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) {
                const std::string key = std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) +
                                        "|" + reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
                rows[key] = sqlite3_column_type(s, 2) == SQLITE_INTEGER
                                ? "i:" + std::to_string(sqlite3_column_int64(s, 2))
                                : "t:" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 2)));
            }
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return rows;
}

// The rows of one section.
Rows sectionRows(const Rows& rows, const std::string& section) {
    Rows out;
    for (const auto& [key, value] : rows)
        if (key.compare(0, section.size() + 1, section + "|") == 0) out[key.substr(section.size() + 1)] = value;
    return out;
}

constexpr const char* kFieldNames[15] = {"CheckStsMode", "ADMode",        "FirstChannel", "LastChannel",
                                         "Frequency",    "InputRange",    "GroupInterval", "LoopsOfGroup",
                                         "Gains",        "TriggerMode",   "TriggerSource", "TriggerType",
                                         "TriggerDir",   "TrigWindow",    "GroundingMode"};

std::int32_t* fields(ADPara& p) { return &p.CheckStsMode; }

ADPara defaults() {
    ADPara p{};
    p.LastChannel = 1;
    p.Frequency = 25000;
    p.InputRange = 3;
    p.GroupInterval = 1000;
    p.LoopsOfGroup = 1;
    p.TrigWindow = 10;
    return p;
}

bool sameRecord(const ADPara& a, const ADPara& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A started server whose cards this process uses, in its private directory;
// cards that vanish during a test are released without a check.
class HostTest : public tqx::test::ServedCardsTest {
protected:
    HostTest() { releasesMustSucceed_ = false; }
    std::string storePath() const { return sim_->configDir() + "/Quorvane/TQX5903.sqlite3"; }
    fs::path path(const std::string& name) const { return fs::path(sim_->root()) / name; }
    fs::path makeDir(const std::string& name) const {
        fs::create_directories(path(name));
        return path(name);
    }
};

// ---- Error log ---------------------------------------------------------------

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
    EXPECT_EQ(contentsOf(file), "abc");

    // Only the exact function name finds an entry.
    for (const char* other : {"tqx5903_writefile", "TQX5903_WriteFile ", "Write file failed...", "1(Dec)", ""}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(lookup(other, &code), std::string("No error message[") + other + "]");
        EXPECT_EQ(code, 1u) << "the calling thread's value";
    }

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
    ASSERT_EQ(chmod((end / "TQX5903Err.log").c_str(), 0444), 0);

    const std::time_t before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    Child child({"werr", "2", "card", "0", "fopen", "", "0x0000", "card", "7", "cd", end.string()}, start);
    std::string out;
    ASSERT_EQ(child.finish(&out), 0);
    const std::time_t after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    EXPECT_EQ(out, "card 1\nfopen 0 2\ncard 0\n");
    EXPECT_FALSE(fs::exists(start / "TQX5903Err.log"));

    struct stat st {};
    ASSERT_EQ(stat((end / "TQX5903Err.log").c_str(), &st), 0);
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

// ---- Settings ----------------------------------------------------------------

TEST_F(HostTest, ParametersGoUnderThePhysicalIdAndNamedValuesUnderTheLogicalId) {
    serve({"--card", "5", "--card", "3"});
    TQX5903_HANDLE five = open(0), three = open(1);
    ASSERT_TRUE(isHandle(five) && isHandle(three));

    ADPara saved{};
    for (int i = 0; i < 15; ++i) fields(saved)[i] = (i % 2 == 0 ? -1 : 1) * (1000 * i + 7);
    saved.Frequency = INT32_MIN;
    ASSERT_EQ(TQX5903_SaveParaAD(three, &saved), 1);
    ASSERT_EQ(TQX5903_SaveParaInt(three, "Runs", -12), 1);

    Rows rows = storeRows(storePath());
    EXPECT_EQ(sectionRows(rows, ""), (Rows{{"CardType", "t:TQX5903"}, {"CompanyName", "t:Quorvane Measurement Co.,Ltd."}}));
    EXPECT_EQ(sectionRows(rows, "Device-0"), (Rows{{"DeviceLgcID", "i:1"}, {"DevicePhysID", "i:3"}}));
    Rows expected;
    for (int i = 0; i < 15; ++i) expected[kFieldNames[i]] = "i:" + std::to_string(fields(saved)[i]);
    EXPECT_EQ(sectionRows(rows, "Device-3\\ADPara"), expected);
    EXPECT_EQ(sectionRows(rows, "Device-1\\Others"), (Rows{{"Runs", "i:-12"}}));
    EXPECT_EQ(rows.size(), 2u + 2u + 15u + 1u);

    // The record comes back whole for that card, by any handle of it; the
    // other card has none.
    ADPara loaded{};
    TQX5903_HANDLE again = TQX5903_CreateDeviceEx(3);
    ASSERT_TRUE(isHandle(again));
    handles_.push_back(again);
    EXPECT_EQ(TQX5903_LoadParaAD(again, &loaded), 1);
    EXPECT_TRUE(sameRecord(loaded, saved));
    EXPECT_EQ(TQX5903_LoadParaAD(five, &loaded), 1);
    EXPECT_TRUE(sameRecord(loaded, defaults()));
    EXPECT_EQ(TQX5903_LoadParaInt(five, "Runs", -1), -1);

    // A reset takes only that card's parameters away.
    std::memset(&loaded, 0x7f, sizeof loaded);
    EXPECT_EQ(TQX5903_ResetParaAD(three, &loaded), 1);
    EXPECT_TRUE(sameRecord(loaded, defaults()));
    rows = storeRows(storePath());
    EXPECT_TRUE(sectionRows(rows, "Device-3\\ADPara").empty());
    EXPECT_EQ(rows.size(), 2u + 2u + 1u);
    EXPECT_EQ(TQX5903_LoadParaAD(three, &loaded), 1);
    EXPECT_TRUE(sameRecord(loaded, defaults()));
    EXPECT_EQ(TQX5903_ResetParaAD(five, &loaded), 1) << "nothing to delete";
    EXPECT_EQ(TQX5903_LoadParaInt(three, "Runs", 0), -12);
}

TEST_F(HostTest, CardsThatCannotBeIdentifiedUseTheSectionsOfIdZero) {
    serve({"--card", "6,fail-status", "--card", "9"});
    TQX5903_HANDLE unreadable = open(0), nine = open(1);
    ASSERT_TRUE(isHandle(unreadable) && isHandle(nine));
    TQX5903_HANDLE released = TQX5903_CreateDevice(1);
    ASSERT_TRUE(isHandle(released));
    ASSERT_EQ(TQX5903_ReleaseDevice(released), 1);
    ASSERT_EQ(TQX5903_SaveParaInt(nine, "Owner", 9), 1);

    const std::string before = lookup("TQX5903_GetDeviceCurrentID");
    struct Case {
        const char* what;
        TQX5903_HANDLE h;
    };
    const Case cases[] = {{"null", nullptr},           {"all ones", TQX5903_INVALID_HANDLE},
                          {"made up", handleFrom(0x1234)}, {"released", released},
                          {"status unreadable", unreadable}};
    std::int32_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ADPara p = defaults();
        p.Gains = ++n;
        ASSERT_EQ(TQX5903_SaveParaAD(c.h, &p), 1);
        ASSERT_EQ(TQX5903_SaveParaInt(c.h, "Count", n), 1);
        const Rows rows = storeRows(storePath());
        EXPECT_EQ(sectionRows(rows, "Device-0"), (Rows{{"DeviceLgcID", "i:0"}, {"DevicePhysID", "i:0"}}));
        EXPECT_EQ(sectionRows(rows, "Device-0\\ADPara")["Gains"], "i:" + std::to_string(n));
        EXPECT_EQ(sectionRows(rows, "Device-0\\Others")["Count"], "i:" + std::to_string(n));
        EXPECT_EQ(TQX5903_LoadParaInt(c.h, "Owner", -1), -1) << "not the named values of logical ID 1";
        ADPara loaded{};
        EXPECT_EQ(TQX5903_LoadParaAD(c.h, &loaded), 1);
        EXPECT_EQ(loaded.Gains, n);
    }
    EXPECT_EQ(lookup("TQX5903_GetDeviceCurrentID"), before) << "an invalid handle is not logged";

    // A card that has gone fails the ID request, which is logged; the values
    // still go to ID 0.
    sim_->kill();
    std::uint32_t code = 0;
    EXPECT_EQ(TQX5903_SaveParaInt(nine, "Count", 77), 1);
    EXPECT_EQ(lookup("TQX5903_GetDeviceCurrentID", &code), "Device handle is invalid ...[TQX5903_GetDeviceCurrentID]");
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(sectionRows(storeRows(storePath()), "Device-0\\Others")["Count"], "i:77");
    EXPECT_EQ(sectionRows(storeRows(storePath()), "Device-1\\Others"), (Rows{{"Owner", "i:9"}}));
}

// Physical ID 0: Device-0 holds the identity values, the card's named
// values and, below it, its parameters; a reset takes only the parameters.
TEST_F(HostTest, AResetOfPhysicalIdZeroLeavesTheRestOfDeviceZero) {
    serve({"--card", "0"});
    TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    ADPara p = defaults();
    p.TriggerDir = -2;
    ASSERT_EQ(TQX5903_SaveParaAD(h, &p), 1);
    ASSERT_EQ(TQX5903_SaveParaString(h, "Note", "kept"), 1);
    ASSERT_EQ(sectionRows(storeRows(storePath()), "Device-0\\ADPara").size(), 15u);
    EXPECT_EQ(TQX5903_ResetParaAD(h, &p), 1);
    EXPECT_TRUE(sameRecord(p, defaults()));
    const Rows rows = storeRows(storePath());
    EXPECT_TRUE(sectionRows(rows, "Device-0\\ADPara").empty());
    EXPECT_EQ(sectionRows(rows, "Device-0"), (Rows{{"DeviceLgcID", "i:0"}, {"DevicePhysID", "i:0"}}));
    EXPECT_EQ(sectionRows(rows, "Device-0\\Others"), (Rows{{"Note", "t:kept"}}));
    EXPECT_EQ(sectionRows(rows, "").size(), 2u);
}

TEST_F(HostTest, NamedValuesShareOneNameAcrossKindsAndLetterCase) {
    serve({"--card", "4"});
    TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    char buffer[64];
    const std::string gbk = "\xC9\xE8\xB1\xB8 caf\xE9";

    ASSERT_EQ(TQX5903_SaveParaInt(h, "Gain", 5), 1);
    EXPECT_EQ(TQX5903_LoadParaInt(h, "GAIN", 0), 5);
    ASSERT_EQ(TQX5903_LoadParaString(h, "gain", buffer, "text default"), 1);
    EXPECT_STREQ(buffer, "text default") << "an integer is no text";

    ASSERT_EQ(TQX5903_SaveParaString(h, "gAIN", gbk.c_str()), 1);
    EXPECT_EQ(TQX5903_LoadParaInt(h, "Gain", -3), -3) << "the text replaced the integer";
    ASSERT_EQ(TQX5903_LoadParaString(h, "GAIN", buffer, ""), 1);
    EXPECT_EQ(std::string(buffer), gbk) << "bytes kept as written";
    EXPECT_EQ(sectionRows(storeRows(storePath()), "Device-0\\Others").size(), 1u);

    ASSERT_EQ(TQX5903_SaveParaString(h, "Empty", ""), 1);
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(TQX5903_LoadParaString(h, "Empty", buffer, "not this"), 1);
    EXPECT_STREQ(buffer, "");
    ASSERT_EQ(TQX5903_LoadParaString(h, "Never", buffer, "fallback"), 1);
    EXPECT_STREQ(buffer, "fallback");
    EXPECT_EQ(TQX5903_LoadParaInt(h, "Never", INT32_MIN), INT32_MIN);

    // A name is data, never part of a statement.
    const char* odd = "x'); DROP TABLE entries; --";
    ASSERT_EQ(TQX5903_SaveParaInt(h, odd, 1), 1);
    EXPECT_EQ(TQX5903_LoadParaInt(h, odd, 0), 1);
    EXPECT_EQ(TQX5903_LoadParaInt(h, "Gain", 0), 0) << "still a text";
}

TEST_F(HostTest, StoredValuesOutliveTheProcessThatSavedThem) {
    serve({"--card", "5", "--card", "3"});
    const fs::path dir = makeDir("child");
    {
        Child child({"card", "1", "saveint", "Runs", "41"}, dir);
        std::string out;
        ASSERT_EQ(child.finish(&out), 0);
        EXPECT_EQ(out, "card 1\nsaveint 1\n");
    }
    TQX5903_HANDLE h = open(1);
    ASSERT_TRUE(isHandle(h));
    EXPECT_EQ(TQX5903_LoadParaInt(h, "RUNS", 0), 41);
    ASSERT_EQ(TQX5903_SaveParaInt(h, "runs", 42), 1);
    Child child({"card", "1", "loadint", "Runs", "-1", "card", "0", "loadint", "Runs", "-1"}, dir);
    std::string out;
    ASSERT_EQ(child.finish(&out), 0);
    EXPECT_EQ(out, "card 1\nloadint 42\ncard 1\nloadint -1\n");
}

// A file at the store's place that is not a database: loads give the
// defaults, saves fail, and the file keeps every byte.
TEST_F(HostTest, AStoreFileThatIsNoDatabaseIsLeftAsItWas) {
    serve({"--card", "2"});
    TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    fs::create_directories(fs::path(storePath()).parent_path());
    const std::string junk = "these are a user's notes, not a database\n" + std::string(8000, 'n');
    putContents(storePath(), junk);

    ADPara p{};
    p.Frequency = 1234;
    EXPECT_EQ(TQX5903_SaveParaAD(h, &p), 0);
    EXPECT_EQ(TQX5903_SaveParaInt(h, "A", 1), 0);
    EXPECT_EQ(TQX5903_SaveParaString(h, "B", "b"), 0);
    EXPECT_EQ(TQX5903_LoadParaAD(h, &p), 1);
    EXPECT_TRUE(sameRecord(p, defaults()));
    EXPECT_EQ(TQX5903_ResetParaAD(h, &p), 1);
    EXPECT_EQ(TQX5903_LoadParaInt(h, "A", 8), 8);
    EXPECT_EQ(contentsOf(storePath()), junk);
}

// ---- File objects ------------------------------------------------------------

TEST_F(HostTest, OpenModesCreateEmptyOrKeepTheFile) {
    serve({"--card", "1"});
    TQX5903_HANDLE card = open(0);
    ASSERT_TRUE(isHandle(card));
    struct Case {
        std::int32_t mode;
        bool exists;
        bool opens;
        const char* write;  // written right after the open, or null
        const char* after;  // the file's contents after release; null: no file
    };
    const Case cases[] = {
        {0x1001, true, true, nullptr, ""},                        // created over: emptied
        {0x3001, true, true, "ABCD", "ABCD456789"},               // kept, written from offset 0
        {0x3002, false, true, "new", "new"},                      // missing: created
        {0x0000, false, false, nullptr, nullptr},                 // must exist
        {0x2002, false, false, nullptr, nullptr},                 // 0x2000 alone does not create
        {0xC002, true, true, "xy", "xy23456789"},                 // type bits change nothing
        {0x1000, true, true, nullptr, ""},                        // read-only creation empties too
        {0x0003, true, false, nullptr, "0123456789"},             // no such access
        {0x10C1, true, true, "q", "q"},                           // deny none, not inherited
    };
    const std::string before = lookup("TQX5903_CreateFileObject");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode 0x" << std::hex << c.mode);
        const fs::path file = path("mode" + std::to_string(n++));
        if (c.exists) putContents(file, "0123456789");
        TQX5903_HANDLE f = TQX5903_CreateFileObject(card, file.c_str(), c.mode);
        ASSERT_EQ(isHandle(f), c.opens);
        if (!c.opens) {
            EXPECT_EQ(f, TQX5903_INVALID_HANDLE);
        }
        if (f != nullptr && f != TQX5903_INVALID_HANDLE) {
            if (c.write != nullptr) {
                EXPECT_EQ(TQX5903_WriteFile(f, c.write, std::strlen(c.write)), 1);
            }
            EXPECT_EQ(TQX5903_ReleaseFile(f), 1);
            EXPECT_EQ(TQX5903_ReleaseFile(f), 0) << "a released object is gone";
        }
        if (c.after == nullptr)
            EXPECT_FALSE(fs::exists(file));
        else
            EXPECT_EQ(contentsOf(file), c.after);
    }
    EXPECT_EQ(lookup("TQX5903_CreateFileObject"), before) << "a failed open is not logged";
}

TEST_F(HostTest, PositionsOfReadsAndWrites) {
    serve({"--card", "1"});
    TQX5903_HANDLE card = TQX5903_CreateDevice(0);
    ASSERT_TRUE(isHandle(card));
    const fs::path file = path("data.bin");
    TQX5903_HANDLE f = TQX5903_CreateFileObject(card, file.c_str(), 0x1002);
    ASSERT_TRUE(isHandle(f));
    // The object does not depend on the device once it exists.
    ASSERT_EQ(TQX5903_ReleaseDevice(card), 1);

    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred.push_back(static_cast<char>('A' + i % 26));
    ASSERT_EQ(TQX5903_WriteFile(f, hundred.data(), 60), 1);
    EXPECT_EQ(TQX5903_GetFileLength(f), 60u);
    ASSERT_EQ(TQX5903_WriteFile(f, hundred.data() + 60, 40), 1) << "lands behind the first write";
    EXPECT_EQ(TQX5903_GetFileLength(f), 100u);

    char buffer[100];
    std::memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(TQX5903_ReadFile(f, buffer, 90, 100), 1);
    EXPECT_EQ(std::string(buffer, 10), hundred.substr(90));
    EXPECT_EQ(std::string(buffer + 10, 90), std::string(90, '#'));

    ASSERT_EQ(TQX5903_ReadFile(f, buffer, 20, 5), 1);
    ASSERT_EQ(TQX5903_WriteFile(f, "-", 1), 1) << "the read left the position at 25";
    ASSERT_EQ(TQX5903_ReadFile(f, buffer, 7, 0), 1);
    ASSERT_EQ(TQX5903_WriteFile(f, "+", 1), 1) << "a zero-byte read only sets the position";
    ASSERT_EQ(TQX5903_WriteFile(f, nullptr, 0), 1);
    ASSERT_EQ(TQX5903_SetFileOffset(f, static_cast<std::int32_t>(TQX5903_GetFileLength(f))), 1);
    ASSERT_EQ(TQX5903_WriteFile(f, "END", 3), 1);

    // Failures of an open object are reported under the function's name.
    EXPECT_EQ(TQX5903_SetFileOffset(f, -1), 0);
    EXPECT_EQ(lookup("TQX5903_SetFileOffset"), "Set file offset failed...[TQX5903_SetFileOffset]");
    EXPECT_EQ(TQX5903_ReadFile(f, buffer, -5, 1), 0);
    EXPECT_EQ(lookup("TQX5903_ReadFile"), "Set file offset failed...[TQX5903_ReadFile]");
    EXPECT_EQ(TQX5903_ReleaseFile(f), 1);

    std::string expected = hundred;
    expected[25] = '-';
    expected[7] = '+';
    EXPECT_EQ(contentsOf(file), expected + "END");
}

TEST_F(HostTest, FileObjectHandlesThatAreNotLiveAreRefused) {
    serve({"--card", "1"});
    TQX5903_HANDLE card = open(0);
    ASSERT_TRUE(isHandle(card));
    TQX5903_HANDLE released = TQX5903_CreateFileObject(card, path("gone").c_str(), 0x1002);
    ASSERT_TRUE(isHandle(released));
    ASSERT_EQ(TQX5903_ReleaseFile(released), 1);
    int local = 0;
    const TQX5903_HANDLE bad[] = {nullptr, TQX5903_INVALID_HANDLE, handleFrom(0x1234), &local, released, card};

    const std::string offsetBefore = lookup("TQX5903_SetFileOffset");
    const std::string releaseBefore = lookup("TQX5903_ReleaseFile");
    char buffer[4] = {'k', 'e', 'e', 'p'};
    for (TQX5903_HANDLE h : bad) {
        SCOPED_TRACE(h);
        std::uint32_t code = 0;
        EXPECT_EQ(TQX5903_WriteFile(h, "data", 4), 0);
        EXPECT_EQ(lookup("TQX5903_WriteFile", &code), "FileObject handle is invalid...[TQX5903_WriteFile]");
        EXPECT_EQ(code, 1u);
        EXPECT_EQ(TQX5903_ReadFile(h, buffer, 0, 4), 0);
        EXPECT_EQ(lookup("TQX5903_ReadFile"), "FileObject handle is invalid...[TQX5903_ReadFile]");
        EXPECT_EQ(TQX5903_GetFileLength(h), 0u);
        EXPECT_EQ(lookup("TQX5903_GetFileLength"), "FileObject handle is invalid...[TQX5903_GetFileLength]");
        EXPECT_EQ(TQX5903_SetFileOffset(h, 0), 0);
        EXPECT_EQ(TQX5903_ReleaseFile(h), 0);
    }
    EXPECT_EQ(std::string(buffer, 4), "keep");
    EXPECT_EQ(lookup("TQX5903_SetFileOffset"), offsetBefore);
    EXPECT_EQ(lookup("TQX5903_ReleaseFile"), releaseBefore);

    // A bad device handle is refused before the name is looked at.
    const std::string createBefore = lookup("TQX5903_CreateFileObject");
    for (TQX5903_HANDLE h : {TQX5903_HANDLE{nullptr}, TQX5903_INVALID_HANDLE, handleFrom(0x1234), released}) {
        EXPECT_EQ(TQX5903_CreateFileObject(h, nullptr, 0x1001), nullptr);
        EXPECT_EQ(TQX5903_CreateFileObject(h, path("never").c_str(), 0x1001), nullptr);
    }
    EXPECT_FALSE(fs::exists(path("never")));
    EXPECT_EQ(lookup("TQX5903_CreateFileObject"), createBefore);
}

// Share modes hold between two objects of one process and between processes.
TEST_F(HostTest, SharingModesHoldBetweenObjectsAndProcesses) {
    serve({"--card", "1"});
    TQX5903_HANDLE card = open(0);
    ASSERT_TRUE(isHandle(card));
    const std::string file = path("shared.bin").string();
    putContents(file, "shared");
    struct Case {
        std::int32_t first, second;
        bool secondOpens;
    };
    const Case cases[] = {
        {0x0000, 0x0040, false},  // exclusive reader keeps out a reader
        {0x0010, 0x0040, false},  // same as exclusive
        {0x0020, 0x0040, true},   // deny write lets a reader in
        {0x0020, 0x0042, false},  // ... but not a writer
        {0x0030, 0x0041, true},   // deny read lets a writer in
        {0x0030, 0x0040, false},  // ... but not a reader
        {0x0040, 0x0042, true},   // deny none
        {0x0042, 0x0020, false},  // a writer is there: deny write cannot open
        {0x0041, 0x0030, true},   // only a writer is there: deny read opens
        {0x0070, 0x0040, false},  // other sharing values act as exclusive
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.first << " then 0x" << c.second);
        TQX5903_HANDLE a = TQX5903_CreateFileObject(card, file.c_str(), c.first);
        ASSERT_TRUE(isHandle(a));
        TQX5903_HANDLE b = TQX5903_CreateFileObject(card, file.c_str(), c.second);
        EXPECT_EQ(isHandle(b), c.secondOpens);
        if (isHandle(b)) {
            EXPECT_EQ(TQX5903_ReleaseFile(b), 1);
        }
        EXPECT_EQ(TQX5903_ReleaseFile(a), 1);
    }
    EXPECT_EQ(contentsOf(file), "shared");

    // Another process holds the file exclusively; then it ends.
    Child holder({"card", "0", "fopen", file, "0x0002", "hold"}, sim_->root());
    EXPECT_EQ(holder.line(), "card 1");
    EXPECT_EQ(holder.line(), "fopen 1");
    EXPECT_EQ(holder.line(), "holding");
    EXPECT_EQ(TQX5903_CreateFileObject(card, file.c_str(), 0x0040), TQX5903_INVALID_HANDLE);
    std::uint32_t code = 0;
    lookup("TQX5903_CreateFileObject", &code);
    EXPECT_EQ(code, 32u) << "sharing violation";
    EXPECT_EQ(TQX5903_CreateFileObject(card, file.c_str(), 0x1041), TQX5903_INVALID_HANDLE);
    EXPECT_EQ(contentsOf(file), "shared") << "a refused open empties nothing";
    ASSERT_EQ(holder.finish(), 0);
    TQX5903_HANDLE f = TQX5903_CreateFileObject(card, file.c_str(), 0x0040);
    ASSERT_TRUE(isHandle(f));
    EXPECT_EQ(TQX5903_ReleaseFile(f), 1);
}

// ---- Threads, events, console, timing, disk -----------------------------------

// The tests without a card still run in a directory of their own, where the
// library writes its log as the process ends.
class HostServices : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tqx-host-e2e-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "HOME"})
            setenv(name, (root_ / name).c_str(), 1);
        ASSERT_EQ(chdir(root_.c_str()), 0);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fs::path root_;
};

std::atomic<int> gRuns{0};
std::atomic<TQX5903_HANDLE> gEvent{nullptr};

std::uint32_t countOnce(void* argument) {
    if (argument != nullptr) return 1;
    gRuns.fetch_add(1);
    return 7;
}
// Busy in its own code until ended from outside; it touches no shared data
// while it spins, so that an end can come at any instruction.
std::uint32_t spin(void*) {
    gRuns.fetch_add(1);
    volatile std::uint32_t n = 0;
    for (;;) {
        const std::uint32_t next = n + 1;
        n = next;
    }
}
std::uint32_t waitForEvent(void*) {
    gRuns.fetch_add(1);
    TQX5903_WaitSystemEvent(gEvent.load(), -1);
    gRuns.fetch_add(100);
    return 0;
}

template <class Predicate>
bool within(std::chrono::milliseconds limit, Predicate done) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(HostServices, ThreadsRunOnlyOnceResumedAndEndFromOutside) {
    gRuns = 0;
    TQX5903_HANDLE h = nullptr;
    ASSERT_EQ(TQX5903_CreateVBThread(&h, countOnce), 1);
    ASSERT_NE(h, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(gRuns.load(), 0) << "held until resumed";
    ASSERT_EQ(TQX5903_ResumeVBThread(h), 1);
    EXPECT_TRUE(within(std::chrono::seconds(5), [] { return gRuns.load() == 1; }));
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return TQX5903_TerminateVBThread(h) == 1; }));
    EXPECT_EQ(TQX5903_ReleaseVBThread(h), 1);
    EXPECT_EQ(TQX5903_ReleaseVBThread(h), 0);

    // Busy in its own code, and blocked in the library's event wait.
    gRuns = 0;
    gEvent = TQX5903_CreateSystemEvent();
    ASSERT_NE(gEvent.load(), nullptr);
    TQX5903_HANDLE busy = nullptr, blocked = nullptr;
    ASSERT_EQ(TQX5903_CreateVBThread(&busy, spin), 1);
    ASSERT_EQ(TQX5903_CreateVBThread(&blocked, waitForEvent), 1);
    ASSERT_EQ(TQX5903_ResumeVBThread(busy), 1);
    ASSERT_EQ(TQX5903_ResumeVBThread(blocked), 1);
    ASSERT_TRUE(within(std::chrono::seconds(5), [] { return gRuns.load() == 2; }));
    const auto start = Clock::now();
    EXPECT_EQ(TQX5903_TerminateVBThread(busy), 1);
    EXPECT_EQ(TQX5903_TerminateVBThread(blocked), 1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(gRuns.load(), 2) << "the blocked routine did not go on";
    EXPECT_EQ(TQX5903_ReleaseVBThread(busy), 1);
    EXPECT_EQ(TQX5903_ReleaseVBThread(blocked), 1);

    // Handles that are not threads.
    EXPECT_EQ(TQX5903_TerminateVBThread(gEvent.load()), 0);
    EXPECT_EQ(TQX5903_TerminateVBThread(nullptr), 0);
    EXPECT_EQ(TQX5903_TerminateVBThread(h), 0) << "released";
    EXPECT_EQ(TQX5903_ReleaseSystemEvent(gEvent.load()), 1);
}

std::atomic<TQX5903_HANDLE> gCard{nullptr};
std::uint32_t readForLong(void*) {
    gRuns.fetch_add(1);
    static std::uint16_t words[20000];  // 2 s at 10 kHz, 0.13 s at the release clock
    std::uint32_t got = 0;
    TQX5903_ReadDeviceAD(gCard.load(), words, 20000, &got);
    gRuns.fetch_add(100);
    return 0;
}

// A thread waiting for samples in the driver ends as its read returns, here
// when another thread stops the acquisition; its routine goes no further.
TEST_F(HostTest, AThreadEndedWhileReadingEndsAsTheReadReturns) {
    serve({"--card", "1"});
    TQX5903_HANDLE card = open(0);
    ASSERT_TRUE(isHandle(card));
    ADPara p = defaults();
    p.FirstChannel = p.LastChannel = 8;
    p.Frequency = 10000;
    ASSERT_EQ(TQX5903_InitDeviceAD(card, &p), 1);
    gCard = card;
    gRuns = 0;
    TQX5903_HANDLE reader = nullptr;
    ASSERT_EQ(TQX5903_CreateVBThread(&reader, readForLong), 1);
    ASSERT_EQ(TQX5903_ResumeVBThread(reader), 1);
    ASSERT_TRUE(within(std::chrono::seconds(5), [] { return gRuns.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    auto stopper = std::async(std::launch::async, [card] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return TQX5903_ReleaseDeviceAD(card);
    });
    const auto start = Clock::now();
    EXPECT_EQ(TQX5903_TerminateVBThread(reader), 1);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(stopper.get(), 1);
    EXPECT_EQ(gRuns.load(), 1) << "the routine did not go on after the read";
    EXPECT_EQ(TQX5903_ReleaseVBThread(reader), 1);

    // The card's handle still works after all that.
    std::uint8_t in[16];
    EXPECT_EQ(TQX5903_GetDeviceDI(card, in), 1);
}

TEST_F(HostServices, AnEventLetsOneWaiterThroughPerSetting) {
    TQX5903_HANDLE e = TQX5903_CreateSystemEvent();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(TQX5903_WaitSystemEvent(e, 0), 0) << "starts unset";
    std::atomic<int> passed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] { passed += TQX5903_WaitSystemEvent(e, 3000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(passed.load(), 0);
    ASSERT_EQ(TQX5903_SetSystemEvent(e), 1);
    EXPECT_TRUE(within(std::chrono::seconds(2), [&] { return passed.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(passed.load(), 1) << "exactly one waiter per setting";
    // A setting that finds the event still set counts once, so the next one
    // waits until the event has been taken.
    ASSERT_EQ(TQX5903_SetSystemEvent(e), 1);
    EXPECT_TRUE(within(std::chrono::seconds(2), [&] { return passed.load() == 2; }));
    ASSERT_EQ(TQX5903_SetSystemEvent(e), 1);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(passed.load(), 3);
    EXPECT_EQ(TQX5903_WaitSystemEvent(e, 0), 0) << "reset itself";

    EXPECT_EQ(TQX5903_ReleaseSystemEvent(e), 1);
    EXPECT_EQ(TQX5903_ReleaseSystemEvent(e), 0);
    const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GT(other, 0);
    EXPECT_EQ(TQX5903_ReleaseSystemEvent(handleFrom(other)), 0);
    EXPECT_EQ(fcntl(other, F_GETFD), FD_CLOEXEC) << "a descriptor not ours stays open";
    ::close(other);
}

// Without a terminal the keys are the bytes of standard input.
TEST_F(HostTest, ConsoleKeysComeFromStandardInput) {
    serve({"--card", "1"});
    Child child({"kbhit", "waitinput", "kbhit", "getch", "getch", "kbhit", "getch"}, sim_->root());
    EXPECT_EQ(child.line(), "kbhit 0") << "nothing typed yet, and no wait";
    child.write("ab");
    child.closeInput();
    std::string out;
    EXPECT_EQ(child.finish(&out), 0);
    EXPECT_EQ(out, "kbhit 1\ngetch 97\ngetch 98\nkbhit 0\ngetch -1\n");
}

TEST_F(HostTest, MicrosecondWaitsNeedALiveCardAndLastAtLeastTheTimeAsked) {
    serve({"--card", "1"});
    TQX5903_HANDLE card = open(0);
    ASSERT_TRUE(isHandle(card));
    TQX5903_HANDLE released = TQX5903_CreateDevice(0);
    ASSERT_TRUE(isHandle(released));
    ASSERT_EQ(TQX5903_ReleaseDevice(released), 1);
    for (TQX5903_HANDLE h : {TQX5903_HANDLE{nullptr}, TQX5903_INVALID_HANDLE, handleFrom(0x1234), released}) {
        const auto start = Clock::now();
        EXPECT_EQ(TQX5903_DelayTimeUs(h, 2'000'000), 0);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(200)) << "no wait";
    }
    // A card that has gone still has a valid handle.
    sim_->kill();
    TQX5903_HANDLE f = TQX5903_CreateFileObject(card, path("after-unplug").c_str(), 0x1001);
    EXPECT_TRUE(isHandle(f));
    EXPECT_EQ(TQX5903_ReleaseFile(f), 1);
    for (std::int32_t us : {-5, 0, 1, 1000, 20000}) {
        SCOPED_TRACE(us);
        const auto start = Clock::now();
        EXPECT_EQ(TQX5903_DelayTimeUs(card, us), 1);
        const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        EXPECT_GT(took, static_cast<long long>(us) * 1000);
    }
}

// A program may unload the library while a thread that the library made
// for it still runs its routine: the thread finishes safely and the library
// goes when the process ends. Once the thread has ended, the unload is an
// ordinary one: the log is written and a new load starts afresh.
TEST_F(HostServices, UnloadingTheLibraryWhileItsThreadRunsIsSafe) {
    struct Case {
        const char* when;
        const char* output;
        int linesAtExit;
    };
    const Case cases[] = {
        {"running", "log after unload: -1 lines\nsurvived\n", 1},
        {"ended", "log after unload: 1 lines\nreloaded: No error message[TQX5903_WriteFile]\nsurvived\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        const fs::path dir = root_ / c.when;
        fs::create_directories(dir);
        Child child({TQX_LIBRARY_PATH, c.when}, dir.string(), TQX_HOST_UNLOAD_PATH);
        std::string out;
        EXPECT_EQ(child.finish(&out), 0);
        EXPECT_EQ(out, c.output);
        const std::string log = contentsOf(dir / "TQX5903Err.log");
        EXPECT_EQ(static_cast<int>(std::count(log.begin(), log.end(), '\n')), c.linesAtExit) << log;
    }
}

TEST_F(HostServices, FreeDiskSpaceOfTheVolume) {
    const fs::path dir = fs::temp_directory_path();
    struct statvfs vfs {};
    ASSERT_EQ(statvfs(dir.c_str(), &vfs), 0);
    const std::int64_t expected = static_cast<std::int64_t>(vfs.f_bfree) * static_cast<std::int64_t>(vfs.f_frsize);
    const std::int64_t free = TQX5903_GetDiskFreeBytes(dir.c_str());
    EXPECT_GT(free, 0);
    EXPECT_LT(std::llabs(free - expected), std::int64_t{256} << 20) << "total free bytes, not the user's share";
    EXPECT_EQ(TQX5903_GetDiskFreeBytes("/no/such/directory/here"), -1);
    EXPECT_EQ(TQX5903_GetDiskFreeBytes(nullptr), -1);
}

}  // namespace
