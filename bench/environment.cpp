#include "bench/environment.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace tqx::bench {

namespace {

namespace fs = std::filesystem;

std::string gRoot;
double gPacedSeconds = kFullPacedSeconds;
std::string gToolPath =
#ifdef TQX_BENCH_TOOL
    TQX_BENCH_TOOL;
#else
    "tqx5903";
#endif

// How long a starting server may take to say "ready".
constexpr int kStartTimeoutMs = 10'000;
// How long a stopping server may take to remove its sockets and exit.
constexpr int kStopTimeoutMs = 3'000;

bool makePrivateDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }

}  // namespace

bool setUpWorkspace(std::string& error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tqx-bench-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        error = "cannot make a private directory: " + std::string(std::strerror(errno));
        return false;
    }
    gRoot = buffer.data();
    const std::string config = gRoot + "/config";
    if (!makePrivateDirectory(config) || ::setenv("XDG_CONFIG_HOME", config.c_str(), 1) != 0 ||
        ::chdir(gRoot.c_str()) != 0) {
        error = "cannot prepare " + gRoot + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void tearDownWorkspace() {
    unpacedCard().stop();
    pacedCard().stop();
    if (gRoot.empty()) return;
    std::error_code ignored;
    fs::remove_all(gRoot, ignored);
}

void setToolPath(std::string path) { gToolPath = std::move(path); }
const std::string& toolPath() { return gToolPath; }
const std::string& workspaceRoot() { return gRoot; }

namespace {
std::string gUsbCountersFile;
}  // namespace
void setUsbCountersFile(std::string path) { gUsbCountersFile = std::move(path); }
const std::string& usbCountersFile() { return gUsbCountersFile; }

void setPacedSeconds(double seconds) { gPacedSeconds = seconds; }
double pacedSeconds() { return gPacedSeconds; }

bool VirtualCard::start(std::string& error) {
    runtimeDir_ = gRoot + "/run-" + name_;
    if (gRoot.empty() || !makePrivateDirectory(runtimeDir_)) {
        error = "no runtime directory for the virtual card";
        return false;
    }
    launch::SimServerOptions options;
    options.tool = gToolPath;
    options.args = {"--card", "1"};
    if (unpaced_) options.args.push_back("--unpaced");
    options.environment = {"XDG_RUNTIME_DIR=" + runtimeDir_};
    options.readyTimeoutMs = kStartTimeoutMs;
    try {
        // The server inherits the processors of the thread that starts it.
        PinnedThread pin(cpu_);
        server_ = std::make_unique<launch::SimServer>(options);
    } catch (const launch::LaunchError& failure) {
        error = gToolPath + " sim: " + failure.what();
        return false;
    }
    return true;
}

bool VirtualCard::select(std::string& error) {
    if (!failure_.empty()) {
        error = failure_;
        return false;
    }
    if (!server_ && !start(failure_)) {
        error = failure_;
        return false;
    }
    ::setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    return true;
}

void VirtualCard::stop() {
    if (server_) server_->stop(kStopTimeoutMs);
    server_.reset();
}

namespace {

// Idle time of every processor so far, from /proc/stat, by processor number.
std::vector<long long> idleTimes() {
    std::vector<long long> idle;
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
        std::istringstream fields(line.substr(3));
        int cpu = -1;
        long long user = 0, nice = 0, system = 0, idleTicks = 0;
        if (!(fields >> cpu >> user >> nice >> system >> idleTicks) || cpu < 0) continue;
        if (static_cast<std::size_t>(cpu) >= idle.size()) idle.resize(static_cast<std::size_t>(cpu) + 1, -1);
        idle[static_cast<std::size_t>(cpu)] = idleTicks;
    }
    return idle;
}

}  // namespace

const StreamPlacement& streamPlacement() {
    static const StreamPlacement placement = [] {
        StreamPlacement p;
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return p;
        // The two processors that were idle the most over a short look, so
        // that a busy machine's other work does not share them.
        const std::vector<long long> before = idleTimes();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::vector<long long> after = idleTimes();
        std::vector<std::pair<long long, int>> idlest;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &allowed)) continue;
            const auto i = static_cast<std::size_t>(cpu);
            const long long idle = i < before.size() && i < after.size() && before[i] >= 0 ? after[i] - before[i] : 0;
            idlest.emplace_back(idle, cpu);
        }
        // Most idle first; among equals the highest-numbered, away from the
        // first processors, which tend to take the most interrupts.
        std::sort(idlest.begin(), idlest.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : a.second > b.second;
        });
        p.reader = idlest[0].second;
        p.feeder = idlest[1].second;
        return p;
    }();
    return placement;
}

PinnedThread::PinnedThread(int cpu) {
    if (cpu < 0 || ::sched_getaffinity(0, sizeof previous_, &previous_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
}

PinnedThread::~PinnedThread() {
    if (pinned_) ::sched_setaffinity(0, sizeof previous_, &previous_);
}

VirtualCard& unpacedCard() {
    static VirtualCard card("unpaced", true, streamPlacement().feeder);
    return card;
}

VirtualCard& pacedCard() {
    static VirtualCard card("paced", false);
    return card;
}

OpenCard::OpenCard(VirtualCard& card) {
    if (!card.select(error)) return;
    TQX5903_HANDLE h = TQX5903_CreateDevice(0);
    if (h == nullptr || h == TQX5903_INVALID_HANDLE) {
        char message[128];
        const unsigned code = TQX5903_GetLastErrorEx("TQX5903_CreateDevice", message);
        error = "cannot open the virtual card: " + std::string(message) + " (" + std::to_string(code) + ")";
        return;
    }
    handle = h;
}

OpenCard::~OpenCard() {
    if (handle != nullptr) TQX5903_ReleaseDevice(handle);
}

}  // namespace tqx::bench
