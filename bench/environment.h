// Where the benchmarks run: a private directory tree, and the virtual cards
// served by `tqx5903 sim` as separate processes.
//
// The library finds its per-user places through XDG_RUNTIME_DIR and
// XDG_CONFIG_HOME, so the run points both into a fresh directory of its own,
// and makes that directory the current one, where the unload writes the
// error log. All of this is for the main thread, between benchmarks, while
// no other thread is inside the library.
#pragma once

#include <memory>
#include <string>

#include <sched.h>
#include <sys/types.h>

#include "TQX5903.h"
#include "launch/sim_server.h"
#include "testkit/scan_record.h"

namespace tqx::bench {

// Makes the private directory tree and points the process at it. Returns
// false with a reason when it cannot be made.
bool setUpWorkspace(std::string& error);
// Stops the virtual cards and removes the tree.
void tearDownWorkspace();

// The `tqx5903` program that serves virtual cards.
void setToolPath(std::string path);
const std::string& toolPath();

// The private directory tree of this run.
const std::string& workspaceRoot();

// Where a run on the emulated USB bus leaves its figures for the run that
// started it (--usb-counters=FILE).
void setUsbCountersFile(std::string path);
const std::string& usbCountersFile();

// How long the paced acquisition runs: 10 s unless shortened for a quick run.
inline constexpr double kFullPacedSeconds = 10.0;
void setPacedSeconds(double seconds);
double pacedSeconds();

// Where the streaming figures run: the reading thread on one processor, and
// whatever feeds it (the unpaced card's server, the raw stream's writer) on
// another, so that the library and its reference always meet the same
// placement rather than whatever the scheduler chose for that run. -1 when
// the process may use fewer than two processors; nothing is pinned then.
struct StreamPlacement {
    int reader = -1;
    int feeder = -1;
};
const StreamPlacement& streamPlacement();

// Pins the calling thread to one processor while it lives (nothing for -1),
// then gives it back the processors it had.
class PinnedThread {
public:
    explicit PinnedThread(int cpu);
    ~PinnedThread();
    PinnedThread(const PinnedThread&) = delete;
    PinnedThread& operator=(const PinnedThread&) = delete;

private:
    bool pinned_ = false;
    cpu_set_t previous_{};
};

// One virtual card, served in a runtime directory of its own.
class VirtualCard {
public:
    // `cpu`: the processor the server runs on, -1 for any.
    VirtualCard(std::string name, bool unpaced, int cpu = -1)
        : name_(std::move(name)), unpaced_(unpaced), cpu_(cpu) {}
    ~VirtualCard() { stop(); }
    VirtualCard(const VirtualCard&) = delete;
    VirtualCard& operator=(const VirtualCard&) = delete;

    // Starts the server on first use and points the library at it, so that
    // the card is logical ID 0. Returns false with the reason when the
    // server cannot be started.
    bool select(std::string& error);
    void stop();

private:
    bool start(std::string& error);

    std::string name_;
    bool unpaced_;
    int cpu_;
    std::string runtimeDir_;
    std::unique_ptr<launch::SimServer> server_;
    std::string failure_;  // why the last start failed; a failed card is not retried
};

// The two cards of the run: one that delivers samples as fast as they are
// read, and one that delivers them in real time at the programmed rate.
VirtualCard& unpacedCard();
VirtualCard& pacedCard();

// An open card for the duration of a benchmark: opened at logical ID 0 of
// the selected card, released at the end. `handle` is null when it could
// not be opened, and `error` then says why.
class OpenCard {
public:
    explicit OpenCard(VirtualCard& card);
    ~OpenCard();
    OpenCard(const OpenCard&) = delete;
    OpenCard& operator=(const OpenCard&) = delete;

    TQX5903_HANDLE handle = nullptr;
    std::string error;
};

// The record of an acquisition of channels first..last at `frequency` samples
// per second, free running, other fields at their defaults: the one the
// end-to-end tests start from.
inline ADPara acquisitionRecord(int firstChannel, int lastChannel, int frequency) {
    return test::scanRecord(firstChannel, lastChannel, frequency);
}

}  // namespace tqx::bench
