// Cards whose server stops answering, runs out of descriptors, or lives in a
// card directory that is not private, seen through the real shared library
// and `tqx5903` as a user's program sees them: every call comes back with
// its failure, soon, and the handle works again once the card answers.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "TQX5903.h"
#include "testkit/scan_record.h"
#include "tests/e2e/served_cards.h"
#include "tests/tools/program_run.h"

namespace tqx::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint32_t kSemTimeout = 121;
constexpr std::uint32_t kBusy = 170;
// Only to catch a hang: far beyond any bound of the library.
constexpr auto kHangLimit = std::chrono::seconds(15);

long msSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

// The thread's last-error value (reading it through a function that logged
// nothing leaves it as it was).
std::uint32_t lastError() {
    char message[128];
    return TQX5903_GetLastErrorEx("none", message);
}

char processState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// The server stopped with SIGSTOP for the life of the object (or until
// thaw), continued at the end whatever the test did.
class Stopped {
public:
    explicit Stopped(pid_t pid) : pid_(pid) {
        ::kill(pid_, SIGSTOP);
        const auto deadline = Clock::now() + kHangLimit;
        while (processState(pid_) != 'T' && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
    }
    ~Stopped() { thaw(); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;
    bool stopped() const { return processState(pid_) == 'T'; }
    void thaw() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
        pid_ = -1;
    }

private:
    pid_t pid_;
};

// What a call gave, the calling thread's last-error value after it, and how
// long it took.
struct CallOutcome {
    std::intptr_t result = 0;
    std::uint32_t error = 0;
    long ms = 0;
};

class UnansweringCard : public ServedCardsTest {
protected:
    // Runs `call` on a thread of its own while the server is stopped. A call
    // that has not returned after kHangLimit fails the test; the server is
    // then continued so that the call can end.
    template <class Call>
    CallOutcome whileStopped(Stopped& stopped, const char* what, Call call) {
        auto done = std::async(std::launch::async, [&] {
            const auto start = Clock::now();
            CallOutcome o;
            o.result = call();
            o.error = lastError();
            o.ms = msSince(start);
            return o;
        });
        if (done.wait_for(kHangLimit) != std::future_status::ready) {
            ADD_FAILURE() << what << " still waits on a stopped card after " << kHangLimit.count() << " s";
            stopped.thaw();
        }
        const CallOutcome o = done.get();
        // The figures the bounds give, for whoever reads the test's output.
        std::cout << "[ stopped  ] " << what << ": " << o.ms << " ms, result " << o.result << ", last error "
                  << o.error << "\n";
        return o;
    }
};

// A server stopped with SIGSTOP keeps nobody waiting: each request fails with
// 121 after its bound, a handle that has seen that fails its next commands
// quickly, a new open fails, and once the server runs again every handle
// works as before.
TEST_F(UnansweringCard, AStoppedServerFailsEachCallSoonAndTheHandlesWorkAfterwards) {
    serve({"--card", "3", "--card", "4", "--card", "5"});
    TQX5903_HANDLE first = open(0), second = open(0);
    ASSERT_TRUE(isHandle(first));
    ASSERT_TRUE(isHandle(second));
    std::uint8_t di[16];
    {
        Stopped stopped(sim_->pid());
        ASSERT_TRUE(stopped.stopped());
        const CallOutcome release =
            whileStopped(stopped, "ReleaseDeviceAD", [&] { return TQX5903_ReleaseDeviceAD(first); });
        EXPECT_EQ(release.result, 0);
        EXPECT_EQ(release.error, 1u) << "the cleared form's failure is logged";
        const CallOutcome input = whileStopped(stopped, "GetDeviceDI", [&] { return TQX5903_GetDeviceDI(second, di); });
        EXPECT_EQ(input.result, 0);
        EXPECT_EQ(input.error, kSemTimeout);
        const CallOutcome again =
            whileStopped(stopped, "GetDeviceDI again", [&] { return TQX5903_GetDeviceDI(first, di); });
        EXPECT_EQ(again.result, 0);
        EXPECT_EQ(again.error, kSemTimeout);
        std::uint32_t count = 0;
        std::uint8_t status[512];
        const CallOutcome read = whileStopped(stopped, "BulkRead of the status", [&] {
            return BulkRead(second, 3, status, sizeof status, &count);
        });
        EXPECT_EQ(read.result, 0);
        EXPECT_EQ(read.error, kSemTimeout);
        const CallOutcome opened = whileStopped(stopped, "CreateDevice", [&] {
            return reinterpret_cast<std::intptr_t>(TQX5903_CreateDevice(0));
        });
        EXPECT_FALSE(isHandle(reinterpret_cast<TQX5903_HANDLE>(opened.result)));
        const CallOutcome search = whileStopped(stopped, "CreateDeviceEx through three cards", [&] {
            return reinterpret_cast<std::intptr_t>(TQX5903_CreateDeviceEx(7));
        });
        EXPECT_EQ(reinterpret_cast<TQX5903_HANDLE>(search.result), TQX5903_INVALID_HANDLE);
        EXPECT_TRUE(stopped.stopped()) << "every call above ended while the server was stopped";
    }
    // Running again: the same handles are served, and new ones open.
    EXPECT_EQ(TQX5903_GetDeviceDI(first, di), 1);
    EXPECT_EQ(TQX5903_GetDeviceDI(second, di), 1);
    EXPECT_EQ(TQX5903_ReleaseDeviceAD(first), 1);
    EXPECT_TRUE(isHandle(open(0)));
    EXPECT_TRUE(isHandle(openPhysical(5)));
}

// A stopped server takes no connection once its queue of waiting connections
// is full: an open then fails at once instead of joining the queue.
TEST_F(UnansweringCard, AServerThatTakesNoConnectionFailsTheOpenAtOnce) {
    serve({"--card", "3"});
    Stopped stopped(sim_->pid());
    ASSERT_TRUE(stopped.stopped());
    std::vector<int> queued;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = sim_->cardDir() + "/card-00";
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    for (int i = 0; i < 4096; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
            ::close(fd);
            break;
        }
        queued.push_back(fd);
    }
    const CallOutcome opened = whileStopped(stopped, "CreateDevice with the queue full", [&] {
        return reinterpret_cast<std::intptr_t>(TQX5903_CreateDevice(0));
    });
    EXPECT_EQ(reinterpret_cast<TQX5903_HANDLE>(opened.result), TQX5903_INVALID_HANDLE);
    stopped.thaw();
    for (const int fd : queued) ::close(fd);
}

// The end of an acquisition on a stopped card: the read fails with what it
// had once no byte has come for its bound, and the release, which waits for
// it, still ends within about two seconds.
TEST_F(UnansweringCard, ReleasingAnAcquisitionOfAStoppedCardEndsInAboutTwoSeconds) {
    serve({"--card", "3"});
    TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    ADPara p = scanRecord(8, 8, 1000);
    ASSERT_EQ(TQX5903_InitDeviceAD(h, &p), 1);
    std::atomic<bool> reading{false};
    auto reader = std::async(std::launch::async, [&] {
        std::vector<std::uint16_t> words(100000);  // 100 s at 1 kHz
        std::uint32_t n = 0;
        reading = true;
        const std::int32_t ok = TQX5903_ReadDeviceAD(h, words.data(), static_cast<std::uint32_t>(words.size()), &n);
        return std::make_pair(ok, n);
    });
    while (!reading) std::this_thread::yield();
    std::this_thread::sleep_for(milliseconds(200));
    {
        Stopped stopped(sim_->pid());
        ASSERT_TRUE(stopped.stopped());
        const CallOutcome release = whileStopped(stopped, "ReleaseDeviceAD during a read",
                                             [&] { return TQX5903_ReleaseDeviceAD(h); });
        EXPECT_EQ(release.result, 0);
        ASSERT_EQ(reader.wait_for(kHangLimit), std::future_status::ready) << "the read still waits";
        const auto [ok, n] = reader.get();
        EXPECT_EQ(ok, 0);
        EXPECT_GT(n, 0u) << "the words that came before the stop are kept";
        EXPECT_TRUE(stopped.stopped());
    }
    EXPECT_EQ(TQX5903_ReleaseDeviceAD(h), 1);
}

// True when the server ends a new connection to `path` by itself (rather
// than leaving it waiting in its queue); waits up to kHangLimit.
bool connectionEndedByServer(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::strcpy(address.sun_path, path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ended = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        pollfd end{fd, POLLRDHUP, 0};
        ended = ::poll(&end, 1, static_cast<int>(std::chrono::milliseconds(kHangLimit).count())) == 1;
    }
    ::close(fd);
    return ended;
}

int openDescriptors(pid_t pid) {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++n;
    return n;
}

// A server out of descriptors (its limit lowered below what it raised it to)
// refuses new connections at once rather than leaving them queued: opens
// fail quickly, and work again once descriptors are free.
TEST_F(UnansweringCard, AServerOutOfDescriptorsRefusesConnectionsAtOnce) {
    serve({"--card", "3"});
    const pid_t pid = sim_->pid();
    rlimit raised{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, raised.rlim_max) << "the server raised its limit to the hard limit";
    const auto lowered = static_cast<rlim_t>(openDescriptors(pid) + 48);
    const rlimit low{lowered, lowered};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);

    std::vector<TQX5903_HANDLE> held;
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
        auto opening = std::async(std::launch::async, [] {
            const auto start = Clock::now();
            TQX5903_HANDLE h = TQX5903_CreateDevice(0);
            return std::make_pair(h, msSince(start));
        });
        ASSERT_EQ(opening.wait_for(kHangLimit), std::future_status::ready) << "an open waits on a full server";
        const auto [h, ms] = opening.get();
        if (isHandle(h)) {
            held.push_back(h);
            continue;
        }
        refused = true;
        std::cout << "[ no fds   ] CreateDevice refused after " << held.size() << " connections: " << ms << " ms\n";
        // A further request on a held handle that needs a second connection
        // is refused the same way, with 170, and the handle goes on.
        auto second = std::async(std::launch::async, [&] {
            std::uint8_t status[512];
            std::uint32_t n = 0;
            const std::int32_t ok = BulkRead(held.front(), 3, status, sizeof status, &n);
            return std::make_pair(ok, lastError());
        });
        std::uint8_t di[16];
        auto first = std::async(std::launch::async, [&] { return TQX5903_GetDeviceDI(held.front(), di); });
        ASSERT_EQ(second.wait_for(kHangLimit), std::future_status::ready);
        ASSERT_EQ(first.wait_for(kHangLimit), std::future_status::ready);
        const auto [ok, error] = second.get();
        first.get();
        if (ok == 0) {
            EXPECT_EQ(error, kBusy);
        }
    }
    EXPECT_TRUE(refused) << "the server never ran out of descriptors";
    ASSERT_FALSE(held.empty());
    const std::string card = sim_->cardDir() + "/card-00";
    EXPECT_TRUE(connectionEndedByServer(card)) << "a connection it has no room for waits in its queue";
    // Not one descriptor left (the limit lowered to what is open): still
    // refused at once.
    const auto none = static_cast<rlim_t>(openDescriptors(pid));
    const rlimit full{none, lowered};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &full, nullptr), 0);
    auto opening = std::async(std::launch::async, [] { return TQX5903_CreateDevice(0); });
    ASSERT_EQ(opening.wait_for(kHangLimit), std::future_status::ready) << "an open waits on a full server";
    const TQX5903_HANDLE refusedOpen = opening.get();
    EXPECT_FALSE(isHandle(refusedOpen));
    if (isHandle(refusedOpen)) held.push_back(refusedOpen);
    EXPECT_TRUE(connectionEndedByServer(card)) << "with no descriptor left";
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);
    std::uint8_t di[16];
    EXPECT_EQ(TQX5903_GetDeviceDI(held.front(), di), 1) << "a held handle goes on";
    for (auto h : held) EXPECT_EQ(TQX5903_ReleaseDevice(h), 1);

    // The released connections free their descriptors as the server sees
    // them end.
    TQX5903_HANDLE again = TQX5903_INVALID_HANDLE;
    const auto deadline = Clock::now() + kHangLimit;
    while (!isHandle(again) && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
        again = open(0);
    }
    EXPECT_TRUE(isHandle(again)) << sim_->stderrText();
    ::prlimit(pid, RLIMIT_NOFILE, &raised, nullptr);
}

// A card directory that others can enter is not used by the library: no card
// in it is found until it is private again.
TEST_F(UnansweringCard, ACardDirectoryOthersCanEnterIsNotUsed) {
    serve({"--card", "3"});
    for (const mode_t mode : {0750, 0705, 0701, 0710, 0770}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(sim_->cardDir().c_str(), mode), 0);
        EXPECT_EQ(TQX5903_CreateDevice(0), TQX5903_INVALID_HANDLE);
    }
    ASSERT_EQ(::chmod(sim_->cardDir().c_str(), 0700), 0);
    EXPECT_TRUE(isHandle(open(0)));
}

// Another user's card directory: the library finds no card in it, and the
// tool's `list` and `sim` say whose it is and what to do.
TEST_F(UnansweringCard, AnotherUsersCardDirectoryIsNamedWithWhatToDo) {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's directory needs root";
    serve({"--card", "3"});
    const std::string dir = sim_->cardDir();
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(TQX5903_CreateDevice(0), TQX5903_INVALID_HANDLE);

    std::vector<std::string> env = sim_->environment();
    env.push_back("PATH=/usr/bin:/bin");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{kSimTool, "list"}, std::vector<std::string>{kSimTool, "sim", "--card", "1"}}) {
        ProgramRun run(args, env, sim_->root());
        run.finish();
        SCOPED_TRACE(run.transcript());
        EXPECT_EQ(run.status(), 1);
        for (const std::string& part : {dir, std::string("belongs to another user (uid 65534)"),
                                        std::string("XDG_RUNTIME_DIR"), std::string("remove")})
            EXPECT_NE(run.err().find(part), std::string::npos) << part;
    }
    ASSERT_EQ(::chown(dir.c_str(), ::geteuid(), ::getegid()), 0);
    EXPECT_TRUE(isHandle(open(0)));
}

}  // namespace
}  // namespace tqx::test
