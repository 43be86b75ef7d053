// tqx5903 doctor against what users meet: a USB card node this user may
// not open, a USB card another program holds, a stale card socket and a
// damaged settings store. Each must be named with its fix, and the exit
// status must say whether some card can be used.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TQX5903.h"
#include "tests/e2e/served_cards.h"
#include "tests/tools/program_run.h"

extern char** environ;

namespace {

using tqx::test::isHandle;

class Doctor : public tqx::test::ServedCardsTest {
protected:
    // Runs `tqx5903 doctor` in the test's directory with this process's
    // environment (which points at the served cards, and on the emulated
    // bus carries the emulator's preload).
    tqx::test::Outcome doctor() {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        tqx::test::ProgramRun run({TQX_TOOL_PATH, "doctor"}, env, sim_->root());
        run.finish();
        return run.outcome();
    }

    // Leaves a socket nobody answers on at `path`, as a killed server does.
    static void leaveStaleSocket(const std::string& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof address.sun_path);
        path.copy(address.sun_path, path.size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        ::close(fd);
    }
};

class UsbDoctor : public Doctor {
protected:
    tqx::test::Transport transport() const override { return tqx::test::Transport::Usb; }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(UsbDoctor, NamesANodeThisUserMayNotOpenWithTheUdevRule) {
    if (!serve({"--card", "5,no-access", "--card", "3"})) return;
    const auto run = doctor();
    const std::string& out = run.out();
    EXPECT_EQ(run.status(), 0) << "card 3 can be used\n" << run.transcript();
    EXPECT_TRUE(has(out, "PROBLEM  card 1209:0001 at /dev/bus/usb/001/002 (mode 0000")) << out;
    EXPECT_TRUE(has(out, "/dev/bus/usb/001/002 (mode 0000, group root): this user may not open it")) << out;
    EXPECT_TRUE(has(out, "ok       card 1209:0001 at /dev/bus/usb/001/003")) << out;
    // The fix names the rule by a path the user can copy from, and what to run.
    EXPECT_TRUE(has(out, "/70-tqx5903.rules")) << out;
    EXPECT_TRUE(has(out, "udevadm control --reload && sudo udevadm trigger")) << out;
    EXPECT_TRUE(has(out, "logical ID 0: a USB card this user may not open (last error 5)")) << out;
    EXPECT_TRUE(has(out, "logical ID 1: opens, physical ID 3")) << out;
}

// With no rule installed anywhere udev reads, list names the one of the
// source tree by its full path, ready to copy.
TEST_F(UsbDoctor, ListNamesTheRuleOfTheSourceTreeWhenNoneIsInstalled) {
    for (const char* dir : {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d"})
        if (std::filesystem::exists(std::string(dir) + "/70-tqx5903.rules"))
            GTEST_SKIP() << "this machine has the rule installed in " << dir;
    if (!serve({"--card", "5,no-access"})) return;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    tqx::test::ProgramRun run({TQX_TOOL_PATH, "list"}, env, sim_->root());
    run.finish();
    const std::string rule = std::string(TQX_SOURCE_DIR) + "/packaging/udev/70-tqx5903.rules";
    EXPECT_EQ(run.status(), 1) << run.transcript();
    EXPECT_TRUE(has(run.err(), "Install the udev rule " + rule + " into /etc/udev/rules.d ('sudo cp " + rule +
                                   " /etc/udev/rules.d/')"))
        << run.err();
}

TEST_F(UsbDoctor, NoCardUsableWhenTheOnlyOneMayNotBeOpened) {
    if (!serve({"--card", "5,no-access"})) return;
    const auto run = doctor();
    EXPECT_EQ(run.status(), 1) << run.transcript();
    EXPECT_TRUE(has(run.out(), "No card can be used: see the fixes above.")) << run.out();
}

TEST_F(UsbDoctor, NamesACardAnotherProgramHolds) {
    if (!serve({"--card", "5", "--card", "3"})) return;
    // This process holds card 0, as another program would.
    ASSERT_TRUE(isHandle(open(0)));
    const auto run = doctor();
    const std::string& out = run.out();
    EXPECT_EQ(run.status(), 0) << run.transcript();
    EXPECT_TRUE(has(out, "PROBLEM  logical ID 0: a USB card another program holds (last error 170)")) << out;
    EXPECT_TRUE(has(out, "fix: end the program that holds it")) << out;
    EXPECT_TRUE(has(out, "logical ID 1: opens, physical ID 3")) << out;
}

TEST_F(Doctor, FindsAStaleSocketBesideALiveCard) {
    if (!serve({"--card", "5"})) return;
    const std::string stale = sim_->cardDir() + "/card-01";
    leaveStaleSocket(stale);
    const auto run = doctor();
    const std::string& out = run.out();
    EXPECT_EQ(run.status(), 0) << run.transcript();
    EXPECT_TRUE(has(out, "ok       " + sim_->cardDir() + "/card-00: a server answers")) << out;
    EXPECT_TRUE(has(out, "PROBLEM  " + stale + ": a stale socket")) << out;
    EXPECT_TRUE(has(out, "fix: remove it ('rm " + stale + "')")) << out;
    EXPECT_TRUE(has(out, "logical ID 0: opens, physical ID 5")) << out;
}

TEST_F(Doctor, FindsADamagedStore) {
    if (!serve({"--card", "5"})) return;
    const std::string store = sim_->configDir() + "/Quorvane/TQX5903.sqlite3";
    std::filesystem::create_directories(sim_->configDir() + "/Quorvane");
    std::ofstream(store) << std::string(4096, 'x');
    const auto run = doctor();
    const std::string& out = run.out();
    EXPECT_TRUE(has(out, "PROBLEM  " + store + " is damaged (file is not a database)")) << out;
    EXPECT_TRUE(has(out, "fix: run 'tqx5903 settings reset'")) << out;
    // The doctor only looks: the file is as it was.
    EXPECT_EQ(std::filesystem::file_size(store), 4096u);

    // The fix as the doctor gives it works: the damaged file is set aside.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    tqx::test::ProgramRun reset({TQX_TOOL_PATH, "settings", "reset"}, env, sim_->root());
    reset.finish();
    EXPECT_EQ(reset.status(), 0) << reset.transcript();
    const auto after = doctor();
    EXPECT_TRUE(has(after.out(), "TQX5903.sqlite3 is readable, writable and sound")) << after.out();
    bool setAside = false;
    for (const auto& entry : std::filesystem::directory_iterator(sim_->configDir() + "/Quorvane"))
        setAside |= entry.path().filename().string().rfind("TQX5903.sqlite3.damaged-", 0) == 0;
    EXPECT_TRUE(setAside);
}

// A store the user may only read is sound, not damaged: the library reads
// it as stored. As root, the doctor runs as nobody, who owns the store.
TEST_F(Doctor, AStoreThatMayOnlyBeReadIsSoundNotDamaged) {
    if (!serve({"--card", "5"})) return;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    // Saved by a program that has ended, so that no log is left beside it.
    tqx::test::ProgramRun save({TQX_TOOL_PATH, "settings", "save", "Frequency=1000"}, env, sim_->root());
    save.finish();
    ASSERT_EQ(save.status(), 0) << save.transcript();
    const std::string dir = sim_->configDir() + "/Quorvane", store = dir + "/TQX5903.sqlite3";
    ASSERT_FALSE(std::filesystem::exists(store + "-shm"));
    std::vector<std::string> argv{TQX_TOOL_PATH, "doctor"};
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr || !std::filesystem::exists("/usr/sbin/runuser")) GTEST_SKIP() << "no user nobody";
        for (const auto& path : {sim_->root(), sim_->configDir(), dir, store})
            ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << path;
        ::chmod(sim_->root().c_str(), 0755);
        argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "nobody", "--"});
    }
    ::chmod(store.c_str(), 0400);
    ::chmod(dir.c_str(), 0500);
    tqx::test::ProgramRun run(argv, env, sim_->root());
    run.finish();
    ::chmod(dir.c_str(), 0700);
    EXPECT_TRUE(has(run.out(), "note     " + store + " is sound but may only be read: saves fail")) << run.transcript();
    EXPECT_FALSE(has(run.out(), "damaged")) << run.out();
}

TEST_F(Doctor, ASoundSetupHasNoProblem) {
    if (!serve({"--card", "5"})) return;
    const TQX5903_HANDLE card = open(0);
    ASSERT_TRUE(isHandle(card));
    ADPara para{};
    ASSERT_EQ(TQX5903_ResetParaAD(card, &para), 1);
    ASSERT_EQ(TQX5903_SaveParaAD(card, &para), 1);
    const auto run = doctor();
    const std::string& out = run.out();
    EXPECT_EQ(run.status(), 0) << run.transcript();
    EXPECT_FALSE(has(out, "PROBLEM")) << out;
    EXPECT_TRUE(has(out, "TQX5903.sqlite3 is readable, writable and sound")) << out;
    EXPECT_TRUE(has(out, "1 card can be used.")) << out;
}

TEST_F(Doctor, NoCardAtAllSaysHowToGetOne) {
    if (!serve({"--card", "5"})) return;
    ASSERT_EQ(sim_->stop(), 0);
    const auto run = doctor();
    EXPECT_EQ(run.status(), 1) << run.transcript();
    EXPECT_TRUE(has(run.out(), "PROBLEM  no card is found")) << run.out();
    EXPECT_TRUE(has(run.out(), "tqx5903 sim --card 0")) << run.out();
}

}  // namespace
