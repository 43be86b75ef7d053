// tqx5903 scope: the card live in a browser. The tool serves one page over
// HTTP and a WebSocket (tools/scope/page_server.h) and runs the card's
// acquisition the way `acquire` does (tools/acquisition.h) on the main
// thread, restarting it when the page asks for other channels or another
// rate; the trace engine (tools/scope/trace_engine.h) turns the stream into
// frames, which a frame thread sends at the display's rate, and a status
// thread reports the digital inputs, the counters and overruns five times a
// second.
//
// One page at a time controls the card (the first to open, then the oldest
// still open); the others watch.
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/acquisition.h"
#include "tools/cli.h"
#include "tools/commands.h"
#include "tools/host.h"
#include "launch/child_process.h"
#include "tools/recording.h"
#include "tools/scans.h"
#include "tools/scope/access.h"
#include "tools/scope/page_server.h"
#include "tools/scope/recorder.h"
#include "tools/scope/scope_page.h"
#include "tools/scope/trace_engine.h"

namespace tqx::tool {
namespace {

using nlohmann::json;
using scope::Mode;

constexpr std::string_view kUsage =
    "tqx5903 scope [--card L | --phys P] [--simulate] [--port N] [--listen ADDR] [--open] [--exit-with-page]\n"
    "  Serves a live view of the card's inputs and a panel for its outputs to a browser, at the\n"
    "  address it prints (with its access token), until Ctrl-C.\n"
    "  --card L, --phys P  the card by logical ID (default 0) or physical ID\n"
    "  --simulate          a private virtual card started for this command\n"
    "  --port N            the TCP port (default 5903; 0: any free one)\n"
    "  --listen ADDR       serve other machines on this IPv4 address (default: the loopback only)\n"
    "  --open              open the page in the desktop's browser\n"
    "  --exit-with-page    stop when the last open page is closed\n"
    "  Exit status: 0 done, 1 a library call or the server failed, 2 bad arguments, 130 stopped by Ctrl-C";

constexpr int kDefaultPort = 5903;
constexpr double kFramesPerSecond = 60;
constexpr double kStatusPerSecond = 5;
constexpr double kMeasurementsPerSecond = 8;
constexpr double kMinTotalRate = 100;  // reads time out below a few samples a second
constexpr std::uint32_t kMaxChunkWords = 32'768;
constexpr int kDigitalLines = 16, kAnalogOutputs = 8, kCounters = 3;
constexpr std::int32_t kStatusPipe = 3;
constexpr std::size_t kOverrunByte = 14;
// After the last page closed, --exit-with-page waits this long for a reload.
constexpr auto kReloadGrace = std::chrono::seconds(2);

// What the pages set, as the server keeps it.
struct Controls {
    // The trigger channel has to lie within first to last. applyControls() and the settings
    // request both move it to the first channel when a new range leaves it outside.
    int first = 8, last = 11;
    double scanRate = 10'000;  // asked for, per channel
    double secondsPerDiv = 0.002;
    std::uint32_t columns = 800;
    Mode mode = Mode::Auto;
    int triggerChannel = 8;
    bool rising = true;
    int triggerMv = 0;
    double pre = 0.5;
};

// Maps -10000..10000 mV onto the 12-bit codes, with 0 mV at 2048. 1250 mV gives 11250 * 2048 /
// 10000 = 2304; 10000 mV would give 4096 and is held at 4095. The product stays below 41 million
// for levels in that range, so it fits an int.
int mvToCode(int mv) { return std::clamp((mv + 10'000) * 2048 / 10'000, 0, 4095); }

const char* modeName(Mode m) {
    switch (m) {
        case Mode::Roll: return "roll";
        case Mode::Auto: return "auto";
        case Mode::Normal: return "normal";
        case Mode::Single: return "single";
    }
    return "auto";
}

// The inverse of modeName(): both lists need the same four words, or a page could not send back
// the mode it was told. Nothing is returned for an unknown word, which applyControls() turns into
// an error.
std::optional<Mode> modeFrom(const std::string& s) {
    if (s == "roll") return Mode::Roll;
    if (s == "auto") return Mode::Auto;
    if (s == "normal") return Mode::Normal;
    if (s == "single") return Mode::Single;
    return std::nullopt;
}

// Ties the card, the trace engine, the recorder and the pages together. The main thread sits in
// run() and runOne(), two more threads run frameLoop() and statusLoop(), and the server's threads
// call opened(), closed(), message() and download(). Requests do not start an acquisition
// themselves: they change controls_, set restart_ and stopAcquisition_, and the main thread picks
// that up.
class Scope {
public:
    Scope(TQX5903_HANDLE card, std::string cardName, scope::AccessPolicy& access)
        : card_(card), cardName_(std::move(cardName)), access_(access) {}

    // Has to be called before the server starts and before run(): the handlers and both threads
    // use server_ without testing it for null.
    void attach(scope::PageServer& server) { server_ = &server; }

    // Runs acquisitions until Ctrl-C (or the last page, with
    // --exit-with-page); the exit status.
    int run(bool exitWithPage);

    void opened(int page);
    void closed(int page);
    void message(int page, std::string_view text);
    std::optional<scope::Download> download(std::string_view what, std::string_view query);

private:
    ADPara recordFor(const Controls& c) const;
    scope::View viewFor(const Controls& c, double realScanRate) const;
    json stateJson(int page);
    void sendState();
    void sendError(int page, const std::string& text);
    void announceRecording(const scope::Recorder::Written& written, bool recording);
    void reportFailure(int page, const LibraryFailure& failure);
    void applyControls(const json& j, Controls& c);
    void frameLoop();
    void statusLoop();
    void runOne();

    TQX5903_HANDLE card_;
    std::string cardName_;
    scope::AccessPolicy& access_;
    scope::PageServer* server_ = nullptr;

    // Lock order: mutex_ comes before engineMutex_ or cardMutex_, and those two are not held
    // together. Code that already holds one of them must let it go before it takes mutex_, as both
    // loops do, or two threads could wait for each other.
    std::mutex mutex_;  // guards the fields below up to engine_
    std::condition_variable changed_;
    Controls controls_;                  // GUARDED_BY(mutex_)
    bool restart_ = true;                // GUARDED_BY(mutex_): a new acquisition is wanted
    bool acquiring_ = false;             // GUARDED_BY(mutex_)
    bool stopped_ = false;               // GUARDED_BY(mutex_): the trace is frozen
    std::string acquisitionProblem_;     // GUARDED_BY(mutex_)
    double realScanRate_ = 0;            // GUARDED_BY(mutex_)
    // 0 means that no page is open. Page ids start at 1, so 0 is also free to mean "all pages" in
    // sendError().
    int controller_ = 0;                 // GUARDED_BY(mutex_)
    std::set<int> pages_;                // GUARDED_BY(mutex_)
    std::vector<scope::Measurement> measurements_;  // GUARDED_BY(mutex_)
    // Stays set once an overrun was seen, until runOne() begins the next acquisition.
    bool overrun_ = false;               // GUARDED_BY(mutex_)

    // The engine's builder side, and reset() between acquisitions.
    std::mutex engineMutex_;
    // ingest() and scansWritten() are called without engineMutex_, on the acquisition's path and
    // the status thread; the other calls hold it.
    scope::TraceEngine engine_;

    // Card calls other than the acquisition's, one at a time: an analog
    // output write is two packets that another write must not split.
    std::mutex cardMutex_;
    // The outputs as last accepted by the card through this command. They change only after a
    // successful write, so a refused one leaves what the pages are told as it was.
    unsigned doBits_ = 0;                        // GUARDED_BY(cardMutex_)
    std::array<int, kAnalogOutputs> aoCodes_{};  // GUARDED_BY(cardMutex_)

    // runAcquisition() watches this flag through the plan. runOne() clears it at the start of each
    // run, under mutex_ and together with restart_.
    std::atomic<bool> stopAcquisition_{false};
    std::atomic<bool> quit_{false};
    bool exitWithPage_ = false;          // set before the threads start
    std::atomic<bool> pagesGone_{false};  // --exit-with-page: the last page is gone
    scope::Recorder recorder_;
};

// Builds the record to acquire with. It starts from the card's stored parameters, so fields that
// are not set below keep their stored values. The save request relies on the same channels and
// frequency.
ADPara Scope::recordFor(const Controls& c) const {
    ADPara para{};
    TQX5903_LoadParaAD(card_, &para);
    para.FirstChannel = c.first;
    para.LastChannel = c.last;
    // The card's rate is shared by the channels: 4 channels at 10000 scans a second need 40000
    // samples a second. One channel at 20 a second would need only 20 and is raised to 100.
    const double total = std::clamp(c.scanRate * (c.last - c.first + 1), kMinTotalRate, kBaseClockHz);
    // The rate is the base clock over a whole divider, so the request is rounded to the nearest
    // divider and the real rate can differ from the one asked for. That is why realScanRate_ is
    // kept beside controls_.scanRate.
    const auto divider = std::max<std::int64_t>(1, std::llround(kBaseClockHz / total));
    para.Frequency = static_cast<std::int32_t>(static_cast<std::int64_t>(kBaseClockHz) / divider);
    // The stream runs continuously and is triggered here, in its samples: no
    // group pauses, no start trigger.
    para.ADMode &= ~1;
    para.TriggerMode = 0;
    return para;
}

scope::View Scope::viewFor(const Controls& c, double realScanRate) const {
    scope::View v;
    v.firstChannel = c.first;
    v.lastChannel = c.last;
    v.scanRate = realScanRate;
    // A screen is ten divisions wide: 0.002 s per division at 10000 scans a second makes 0.002 *
    // 10 * 10000 = 200 scans. Before the first acquisition the rate is 0 and the lower bound of 2
    // applies. The upper bound depends on the number of channels.
    const double screen = c.secondsPerDiv * 10 * realScanRate;
    v.screenScans = static_cast<std::uint64_t>(std::clamp(
        screen, 2.0, static_cast<double>(scope::TraceEngine::maxScreenScans(c.last - c.first + 1))));
    v.columns = c.columns;
    v.mode = c.mode;
    v.triggerChannel = c.triggerChannel;
    v.triggerRising = c.rising;
    v.triggerLevelCode = mvToCode(c.triggerMv);
    v.preTrigger = c.pre;
    return v;
}

// Reads the guarded fields, so mutex_ must be held. The text differs between pages only in
// "controller", which is why sendState() builds it once for each page instead of broadcasting.
// recorder_.active() reads an atomic and takes no second lock here.
json Scope::stateJson(int page) {
    const Controls& c = controls_;
    json j = {{"type", "state"},
              {"card", cardName_},
              {"first", c.first},
              {"last", c.last},
              {"scanRate", c.scanRate},
              {"realScanRate", realScanRate_},
              {"realTotalRate", realScanRate_ * (c.last - c.first + 1)},
              {"secondsPerDiv", c.secondsPerDiv},
              {"mode", modeName(c.mode)},
              {"triggerChannel", c.triggerChannel},
              {"rising", c.rising},
              {"triggerMv", c.triggerMv},
              {"pre", c.pre},
              {"acquiring", acquiring_},
              {"stopped", stopped_},
              {"problem", acquisitionProblem_},
              {"controller", page == controller_},
              {"pages", pages_.size()},
              {"recording", recorder_.active()},
              {"hdf5", recordingsAvailable()}};
    return j;
}

void Scope::sendState() {
    // Called with mutex_ held.
    for (const int page : pages_) server_->send(page, stateJson(page).dump());
}

// The path, word count and error go to all pages, not just the one that asked, because a recording
// can also end by a restart or a failed write. A failure is sent a second time as an ordinary
// error message.
void Scope::announceRecording(const scope::Recorder::Written& w, bool recording) {
    server_->broadcast(json{{"type", "record"}, {"recording", recording}, {"path", w.path}, {"words", w.words},
                            {"error", w.failure}}
                           .dump());
    if (!w.failure.empty()) sendError(0, w.failure);
}

void Scope::sendError(int page, const std::string& text) {
    const std::string m = json{{"type", "error"}, {"text", text}}.dump();
    if (page == 0) server_->broadcast(m);
    else server_->send(page, m);
}

void Scope::reportFailure(int page, const LibraryFailure& failure) { sendError(page, failure.describe()); }

// The new page is inserted before sendState(), so it gets the state too, and the others learn the
// new page count. The outputs follow separately, to this page alone, since they are guarded by
// cardMutex_.
void Scope::opened(int page) {
    std::lock_guard lock(mutex_);
    pages_.insert(page);
    if (controller_ == 0) controller_ = page;
    sendState();
    std::lock_guard card(cardMutex_);
    server_->send(page, json{{"type", "outputs"}, {"do", doBits_}, {"ao", aoCodes_}}.dump());
}

void Scope::closed(int page) {
    std::lock_guard lock(mutex_);
    pages_.erase(page);
    // The set is ordered by id, so its first element is the oldest page left: when page 1 of 1, 2
    // and 3 closes, page 2 takes control. With no page left, 0 lets the next one to open take it.
    if (controller_ == page) controller_ = pages_.empty() ? 0 : *pages_.begin();
    changed_.notify_all();
    sendState();
}

// Changes only the fields the message carries. It throws on the first bad value with c perhaps
// half changed, so the caller has to pass a copy and take it over only when this returns.
void Scope::applyControls(const json& j, Controls& c) {
    if (j.contains("first") && j.contains("last")) {
        const int a = j["first"].get<int>(), b = j["last"].get<int>();
        if (a < 0 || b > 15 || a > b) throw ToolError("channels must be consecutive within 0-15");
        c.first = a;
        c.last = b;
    }
    if (j.contains("scanRate")) {
        const double r = j["scanRate"].get<double>();
        // Written as a negated comparison so that NaN is refused as well. There is no upper limit
        // here; recordFor() caps the total rate.
        if (!(r > 0) || !std::isfinite(r)) throw ToolError("the scan rate must be positive");
        c.scanRate = r;
    }
    if (j.contains("secondsPerDiv")) {
        const double s = j["secondsPerDiv"].get<double>();
        if (!(s > 0) || !std::isfinite(s) || s > 100) throw ToolError("time per division must be within 0-100 s");
        c.secondsPerDiv = s;
    }
    if (j.contains("columns")) c.columns = static_cast<std::uint32_t>(std::clamp(j["columns"].get<int>(), 16, 4096));
    if (j.contains("mode")) {
        const auto m = modeFrom(j["mode"].get<std::string>());
        if (!m) throw ToolError("unknown mode");
        c.mode = *m;
    }
    if (j.contains("triggerChannel")) c.triggerChannel = std::clamp(j["triggerChannel"].get<int>(), 0, 15);
    if (j.contains("rising")) c.rising = j["rising"].get<bool>();
    if (j.contains("triggerMv")) c.triggerMv = std::clamp(j["triggerMv"].get<int>(), -10'000, 10'000);
    if (j.contains("pre")) {
        const double p = j["pre"].get<double>();
        if (!std::isfinite(p)) throw ToolError("bad pre-trigger position");
        c.pre = std::clamp(p, 0.0, 1.0);
    }
    // Must come last, as it uses the new range: switching from channels 8-11 to 0-3 with the
    // trigger on 8 moves the trigger to channel 0.
    if (c.triggerChannel < c.first || c.triggerChannel > c.last) c.triggerChannel = c.first;
}

// Runs on the server's threads, perhaps several at once. Errors thrown in the branches end up in
// the two handlers at the bottom and go back to the asking page alone; the locks have been
// released by then.
void Scope::message(int page, std::string_view text) {
    // With exceptions turned off, bad JSON comes back as a discarded value, which is not an object
    // and fails the next test.
    const json j = json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("op") || !j["op"].is_string()) {
        sendError(page, "malformed message");
        return;
    }
    const std::string op = j["op"].get<std::string>();
    try {
        // ping and view are answered before the controller check, so pages that only watch can use
        // them too. Neither changes the card or the shared controls.
        if (op == "ping") return;
        if (op == "view") {
            const double from = j.at("from").get<double>(), to = j.at("to").get<double>();
            const auto cols = static_cast<std::uint32_t>(std::clamp(j.value("columns", 800), 16, 4096));
            std::vector<scope::Measurement> m;
            std::optional<scope::Frame> f;
            {
                // Held only while the engine draws from the frozen samples; building the JSON and
                // sending happen after the lock is released, so the frame thread waits no longer
                // than needed.
                std::lock_guard engine(engineMutex_);
                f = engine_.frozenView(from, to, cols, &m);
            }
            if (f) server_->sendFrame(page, std::make_shared<const std::string>(std::move(f->bytes)));
            json list = json::array();
            for (const auto& x : m)
                list.push_back({{"ch", x.channel}, {"min", x.min}, {"max", x.max}, {"mean", x.mean}, {"rms", x.rms},
                                {"freq", x.frequency ? json(*x.frequency) : json()}, {"why", x.why}});
            server_->send(page, json{{"type", "meas"}, {"channels", list}}.dump());
            return;
        }
        {
            // A scope of its own, because the branches below lock mutex_ again and a std::mutex
            // must not be locked twice by one thread.
            std::lock_guard lock(mutex_);
            if (page != controller_) {
                sendError(page, "another page controls the card; this one watches");
                return;
            }
        }
        if (op == "config") {
            std::lock_guard lock(mutex_);
            // The changes go to a copy: if applyControls() throws, controls_ is untouched and the
            // running acquisition goes on as before.
            Controls next = controls_;
            applyControls(j, next);
            // Apply after a failed acquisition tries again with the same values.
            const bool retry = !acquiring_ && j.contains("first");
            // Only the channels and the rate reach the card's acquisition. Other settings, such as
            // the time per division or the trigger, change just the view and need no restart.
            const bool newScan = retry || next.first != controls_.first || next.last != controls_.last ||
                                 next.scanRate != controls_.scanRate;
            const bool newLevel = next.triggerMv != controls_.triggerMv;
            controls_ = next;
            if (newScan) {
                // Both flags are set under mutex_: stopAcquisition_ ends the running acquisition
                // and restart_ makes run() begin the next. The engine is left alone here, since
                // runOne() resets it with the new controls.
                restart_ = true;
                stopAcquisition_.store(true);
                changed_.notify_all();
            } else {
                std::lock_guard engine(engineMutex_);
                // A stopped trace stays stopped (setView keeps what was frozen).
                engine_.setView(viewFor(controls_, realScanRate_));
            }
            if (newLevel) {
                std::lock_guard card(cardMutex_);
                if (!TQX5903_SetDeviceTrigLevel(card_, controls_.triggerMv))
                    reportFailure(page, LibraryFailure::capture("TQX5903_SetDeviceTrigLevel", "TQX5903_WriteDeviceDA"));
            }
            sendState();
        } else if (op == "run" || op == "stop" || op == "single") {
            // These requests leave the card's acquisition alone and only freeze or release the
            // trace. Both locks are held so that stopped_, the mode and the engine change
            // together. After a failed acquisition, "run" does not start a new one; a config
            // message with "first" does.
            std::lock_guard lock(mutex_);
            std::lock_guard engine(engineMutex_);
            if (op == "stop") {
                engine_.freeze();
                stopped_ = true;
            } else {
                // "run" after a single shot goes back to Auto; if the mode stayed Single, the
                // trace would freeze again after the next shot. The other modes are kept.
                if (op == "single") controls_.mode = Mode::Single;
                else if (controls_.mode == Mode::Single) controls_.mode = Mode::Auto;
                engine_.setView(viewFor(controls_, realScanRate_));
                engine_.rearm();
                stopped_ = false;
            }
            sendState();
        } else if (op == "do") {
            const auto bits = j.at("bits").get<unsigned>() & 0xFFFFu;
            std::uint8_t flags[kDigitalLines];
            for (int line = 0; line < kDigitalLines; ++line) flags[line] = (bits >> line) & 1u;
            std::lock_guard card(cardMutex_);
            if (!TQX5903_SetDeviceDO(card_, flags)) {
                reportFailure(page, LibraryFailure::capture("TQX5903_SetDeviceDO"));
                return;
            }
            doBits_ = bits;
            // Still under cardMutex_, so two writes are announced in the order in which they
            // reached the card.
            server_->broadcast(json{{"type", "outputs"}, {"do", doBits_}, {"ao", aoCodes_}}.dump());
        } else if (op == "ao") {
            const int ch = j.at("ch").get<int>(), code = j.at("code").get<int>();
            // Checked before the card is called and before ch is used as an index into aoCodes_.
            if (ch < 0 || ch >= kAnalogOutputs || code < 0 || code > 4095)
                throw ToolError("analog output wants a channel 0-7 and a code 0-4095");
            std::lock_guard card(cardMutex_);
            if (!TQX5903_WriteDeviceDA(card_, 0, code, ch)) {
                reportFailure(page, LibraryFailure::capture("TQX5903_WriteDeviceDA"));
                return;
            }
            aoCodes_[static_cast<std::size_t>(ch)] = code;
            server_->broadcast(json{{"type", "outputs"}, {"do", doBits_}, {"ao", aoCodes_}}.dump());
        } else if (op == "counter") {
            const int idx = j.at("idx").get<int>();
            const auto value = j.value("value", 0u);
            if (idx < 0 || idx >= kCounters) throw ToolError("counters are 0-2");
            std::lock_guard card(cardMutex_);
            // Only the low three bits of the mode are passed on, so 9 becomes 1. Mode and value
            // are both 0 when the message leaves them out.
            if (!TQX5903_SetDeviceCNT(card_, j.value("mode", 0) & 7, static_cast<std::int32_t>(value), idx))
                reportFailure(page, LibraryFailure::capture("TQX5903_SetDeviceCNT"));
        } else if (op == "settings") {
            const std::string action = j.at("action").get<std::string>();
            std::lock_guard lock(mutex_);
            ADPara para{};
            std::lock_guard card(cardMutex_);
            if (action == "save") {
                // recordFor() also changes ADMode and TriggerMode for the scope's own continuous
                // run. So only the channels and the frequency are copied from its result into a
                // freshly loaded record.
                para = recordFor(controls_);
                // What the scope does not control stays as stored.
                ADPara stored{};
                TQX5903_LoadParaAD(card_, &stored);
                stored.FirstChannel = para.FirstChannel;
                stored.LastChannel = para.LastChannel;
                stored.Frequency = para.Frequency;
                stored.TriggerDir = controls_.rising ? 0 : 1;
                if (!TQX5903_SaveParaAD(card_, &stored)) {
                    reportFailure(page, LibraryFailure::capture("TQX5903_SaveParaAD"));
                    return;
                }
                server_->send(page, json{{"type", "notice"}, {"text", "settings saved for " + cardName_}}.dump());
                return;
            }
            if (action == "load") {
                if (!TQX5903_LoadParaAD(card_, &para)) {
                    reportFailure(page, LibraryFailure::capture("TQX5903_LoadParaAD"));
                    return;
                }
            } else if (action == "reset") {
                TQX5903_ResetParaAD(card_, &para);
            } else {
                throw ToolError("settings wants load, save or reset");
            }
            // Tested before controls_ is touched, so an unusable record leaves the settings and
            // the running acquisition as they were.
            if (const auto why = unusableRecordReason(para)) {
                sendError(page, "the stored record cannot be used: " + *why);
                return;
            }
            controls_.first = para.FirstChannel;
            controls_.last = para.LastChannel;
            // The record holds the total rate, the controls the rate per channel: 40000 over
            // channels 8-11 gives 10000.
            controls_.scanRate = static_cast<double>(para.Frequency) / (para.LastChannel - para.FirstChannel + 1);
            // Saving writes 0 for rising and 1 for falling; when loading, every value other than 1
            // counts as rising.
            controls_.rising = para.TriggerDir != 1;
            if (controls_.triggerChannel < controls_.first || controls_.triggerChannel > controls_.last)
                controls_.triggerChannel = controls_.first;
            restart_ = true;
            stopAcquisition_.store(true);
            changed_.notify_all();
            server_->send(page, json{{"type", "notice"},
                                     {"text", std::string("settings ") + (action == "load" ? "loaded" : "reset")}}
                                    .dump());
            sendState();
        } else if (op == "record") {
            if (j.value("action", std::string("start")) == "stop") {
                // stop() returns nothing when there was no recording, and then no message is sent.
                if (const auto done = recorder_.stop()) announceRecording(*done, false);
                return;
            }
            RunDescription run;
            {
                // The lock covers only the copy of the controls. Creating the file comes after it,
                // so a slow disk does not hold up the threads that need mutex_.
                std::lock_guard lock(mutex_);
                run.para = recordFor(controls_);
                run.triggerLevelMv = controls_.triggerMv;
            }
            run.card = card_;
            TQX5903_GetDeviceCurrentID(card_, &run.logicalId, &run.physicalId);
            TQX5903_LoadParaAD(card_, &run.stored);
            const std::string path = recorder_.start(j.value("format", std::string("csv")), run);
            announceRecording({path, 0, ""}, true);
        } else {
            sendError(page, "unknown request '" + op + "'");
        }
    } catch (const json::exception&) {
        sendError(page, "malformed '" + op + "' request");
    } catch (const std::exception& e) {
        sendError(page, e.what());
    }
}

// Returns nothing for any other name and also while no trace is frozen, which the server answers
// with a 404.
std::optional<scope::Download> Scope::download(std::string_view what, std::string_view query) {
    if (what != "samples.csv") return std::nullopt;
    const auto number = [&](std::string_view name, double fallback) {
        const std::string text = scope::queryParameter(query, name);
        if (text.empty()) return fallback;
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        // The whole text has to be a finite number: "1.5x" and "inf" are treated as if the
        // parameter were missing. The fallbacks of -1e300 and 1e300 then put no limit on that
        // side.
        return end && *end == '\0' && std::isfinite(v) ? v : fallback;
    };
    std::lock_guard engine(engineMutex_);
    if (!engine_.frozen()) return std::nullopt;
    return scope::Download{"text/csv; charset=utf-8", "scope-samples.csv",
                           engine_.frozenCsv(number("from", -1e300), number("to", 1e300))};
}

void Scope::frameLoop() {
    using clock = std::chrono::steady_clock;
    const auto started = clock::now();
    const auto period = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1 / kFramesPerSecond));
    auto next = started;
    // Before any possible time, so the first frame is measured at once.
    double lastMeasured = -1;
    while (!quit_.load()) {
        next += period;
        std::this_thread::sleep_until(next);
        // The deadlines are fixed steps of about 16.7 ms, so the time spent on a frame does not
        // add up as drift. More than four steps behind (about 67 ms), the schedule starts afresh
        // from now instead of sending a burst to catch up.
        if (clock::now() - next > 4 * period) next = clock::now();
        const double now = std::chrono::duration<double>(clock::now() - started).count();
        const bool measure = now - lastMeasured >= 1 / kMeasurementsPerSecond;
        std::vector<scope::Measurement> m;
        std::optional<scope::Frame> frame;
        bool singleDone = false;
        {
            std::lock_guard engine(engineMutex_);
            frame = engine_.nextFrame(now, measure ? &m : nullptr);
            // Freezing under the same lock as nextFrame() keeps the finished shot on display.
            // stopped_ needs mutex_, which comes first in the lock order, so it is set further
            // down after engineMutex_ is released.
            if (frame && engine_.singleDone()) {
                engine_.freeze();
                singleDone = true;
            }
        }
        // The bytes are moved into one shared string that the pages' senders use together, without
        // a copy for each page.
        if (frame) server_->broadcastFrame(std::make_shared<const std::string>(std::move(frame->bytes)));
        if (singleDone) {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            sendState();
        }
        if (frame && measure) {
            // Moves on only when a frame was really produced. If none was ready, the next pass
            // asks for measurements again rather than waiting another 1/8 s.
            lastMeasured = now;
            json list = json::array();
            for (const auto& x : m)
                list.push_back({{"ch", x.channel}, {"min", x.min}, {"max", x.max}, {"mean", x.mean}, {"rms", x.rms},
                                {"freq", x.frequency ? json(*x.frequency) : json()}, {"why", x.why}});
            server_->broadcast(json{{"type", "meas"}, {"channels", list}}.dump());
        }
    }
}

void Scope::statusLoop() {
    const auto period = std::chrono::duration<double>(1 / kStatusPerSecond);
    std::uint64_t lastScans = 0;
    // When the last page closed; the epoch while one is open.
    std::chrono::steady_clock::time_point lastPageGone{};
    while (!quit_.load()) {
        std::this_thread::sleep_for(period);
        // Without the pagesOpened() test the command would end before the first page had a chance
        // to connect.
        if (exitWithPage_ && server_->pagesOpened() > 0) {
            const auto now = std::chrono::steady_clock::now();
            if (server_->pageCount() > 0) {
                lastPageGone = {};
            } else if (lastPageGone == std::chrono::steady_clock::time_point{}) {
                // The first pass without a page only notes the time; a later one more than 2 s on
                // ends the command. A reload that connects in between clears the time again.
                // exchange() lets the end be signalled once.
                lastPageGone = now;
            } else if (now - lastPageGone > kReloadGrace && !pagesGone_.exchange(true)) {
                // Ends the acquisition as a restart would, and the main loop with it.
                stopAcquisition_.store(true);
                std::lock_guard lock(mutex_);
                changed_.notify_all();
            }
        }
        json j = {{"type", "status"}};
        bool acquiring = false;
        {
            std::lock_guard lock(mutex_);
            acquiring = acquiring_;
        }
        bool overran = false;
        {
            // Held for the whole round of reads, so an output request waits until the round is
            // over. A failed input read leaves "di" out of the message, and a failed counter shows
            // as null, which keeps the other counters at their index.
            std::lock_guard card(cardMutex_);
            std::uint8_t flags[kDigitalLines] = {};
            if (TQX5903_GetDeviceDI(card_, flags)) {
                unsigned bits = 0;
                for (int line = 0; line < kDigitalLines; ++line) bits |= (flags[line] & 1u) << line;
                j["di"] = bits;
            }
            json counters = json::array();
            for (int i = 0; i < kCounters; ++i) {
                std::uint32_t value = 0;
                if (TQX5903_GetDeviceCNT(card_, &value, i)) counters.push_back(value);
                else counters.push_back(nullptr);
            }
            j["counters"] = counters;
            std::array<std::uint8_t, 512> status{};
            std::uint32_t got = 0;
            // The status pipe is read only while acquiring, and the byte is looked at only if the
            // read was long enough to contain it.
            overran = acquiring &&
                      BulkRead(card_, kStatusPipe, status.data(), static_cast<std::uint32_t>(status.size()), &got) &&
                      got > kOverrunByte && (status[kOverrunByte] & 1) != 0;
        }
        const std::uint64_t scans = engine_.scansWritten();
        {
            std::lock_guard lock(mutex_);
            overrun_ = overrun_ || overran;
            j["overrun"] = overrun_;
            j["acquiring"] = acquiring_;
        }
        // The growth since the last pass times five: 12000 after 10000 scans gives 2000 * 5 =
        // 10000 a second. A smaller count than before means the engine was reset, and then the
        // whole count is taken as the growth, so the unsigned difference cannot wrap.
        j["scansPerSecond"] = static_cast<double>(scans >= lastScans ? scans - lastScans : scans) * kStatusPerSecond;
        lastScans = scans;
        j["framesSent"] = server_->framesSent();
        j["framesDropped"] = server_->framesDropped();
        // When write() fails, active() is false but the failure is kept. stop() hands it over and
        // clears it, so it is announced once and not on every pass.
        if (recorder_.active()) {
            const auto now = recorder_.progress();
            j["recordPath"] = now.path;
            j["recordWords"] = now.words;
        } else if (const auto failed = recorder_.progress(); !failed.failure.empty()) {
            // A recording that failed on the acquisition's thread.
            if (const auto done = recorder_.stop()) announceRecording(*done, false);
        }
        server_->broadcast(j.dump());
    }
}

// One acquisition from start to end, on the main thread. It returns when stopAcquisition_ is set
// or the acquisition fails. After a failure restart_ stays false, so run() idles until a page
// applies its settings again.
void Scope::runOne() {
    ADPara para;
    {
        std::lock_guard lock(mutex_);
        para = recordFor(controls_);
        realScanRate_ = sampleRate(sampleClockOf(para)) / (para.LastChannel - para.FirstChannel + 1);
        // Cleared under the same lock that requests take to set them: a change that arrives from
        // here on sets both again and ends this run, so it is not lost.
        restart_ = false;
        stopAcquisition_.store(false);
        acquisitionProblem_.clear();
        overrun_ = false;
        stopped_ = false;
        std::lock_guard engine(engineMutex_);
        // Must be finished before runAcquisition() begins, because ingest() does not take
        // engineMutex_.
        engine_.reset(viewFor(controls_, realScanRate_));
        acquiring_ = true;
        sendState();
    }
    const double total = sampleRate(sampleClockOf(para));
    AcquisitionPlan plan;
    // No end by count; the run ends through the stop flag or a failure.
    plan.words = std::numeric_limits<std::uint64_t>::max();
    // Reads of about 1/120 s keep frames at the display's rate.
    plan.chunkWords = static_cast<std::uint32_t>(std::clamp(total / 120, 1.0, static_cast<double>(kMaxChunkWords)));
    plan.stop = &stopAcquisition_;
    std::string problem;
    try {
        const AcquisitionResult result = runAcquisition(
            card_, para, plan,
            [&](std::span<const std::uint16_t> words) {
                engine_.ingest(words);
                recorder_.write(words);
            },
            [](std::uint64_t) {}, [](double) {});
        // A read failure is reported in preference to one from releasing the card, which may only
        // follow from it.
        if (result.readFailure) problem = result.readFailure->describe();
        else if (result.releaseFailure) problem = result.releaseFailure->describe();
    } catch (const LibraryError& e) {
        problem = e.failure().describe();
    } catch (const std::exception& e) {
        problem = e.what();
    }
    // A file is laid out for the channels and clock it was started with, so a recording cannot run
    // on into the next acquisition. After Ctrl-C it is left to run(), which ends it.
    if (recorder_.active() && !InterruptCatcher::caught()) {
        if (const auto done = recorder_.stop("the acquisition was restarted")) announceRecording(*done, false);
    }
    std::lock_guard lock(mutex_);
    // With this false, a config message that carries "first" starts a new acquisition even if no
    // value changed.
    acquiring_ = false;
    if (!problem.empty()) {
        acquisitionProblem_ = problem;
        sendError(0, problem);
    }
    sendState();
}

int Scope::run(bool exitWithPage) {
    exitWithPage_ = exitWithPage;
    std::thread frames;
    std::thread status;
    {
        // New threads inherit the signal mask of the thread that creates them, so Ctrl-C is left
        // to the main thread.
        const host::InterruptsBlocked blocked;
        frames = std::thread([this] { frameLoop(); });
        status = std::thread([this] { statusLoop(); });
    }
    int exit = kExitOk;
    while (!InterruptCatcher::caught() && !pagesGone_.load()) {
        bool start = false;
        {
            std::unique_lock lock(mutex_);
            // No predicate is needed: restart_ is read after each wake-up, so an early one does no
            // harm and a notification sent during runOne() is not missed. The 100 ms limit is how
            // Ctrl-C gets noticed while nothing is being acquired.
            changed_.wait_for(lock, std::chrono::milliseconds(100));
            start = restart_;
        }
        if (start && !pagesGone_.load()) runOne();
    }
    if (InterruptCatcher::caught()) exit = kExitInterrupted;
    // Ends a recording that is still open, as after Ctrl-C. Without an open one it does nothing to
    // the disk.
    recorder_.stop();
    quit_.store(true);
    frames.join();
    status.join();
    return exit;
}

void openInBrowser(const std::string& url) {
    try {
        launch::ChildOptions options;
        // Ctrl-C in a terminal goes to the whole foreground process group; in a group of its own,
        // the browser is not stopped along with the tool.
        options.ownProcessGroup = true;
        launch::runProgram({"xdg-open", url}, options);
    } catch (const std::exception& e) {
        // Not fatal: the address has already been printed and can be opened by hand.
        std::cerr << "tqx5903 scope: cannot open a browser: " << e.what() << "\n";
    }
}

int serveScope(ArgList& args) {
    const CardChoice choice = CardChoice::parse(args);
    const auto portText = args.value("port");
    const auto listen = args.value("listen").value_or("");
    const bool open = args.flag("open");
    const bool exitWithPage = args.flag("exit-with-page");
    args.finish();
    // Parsed before the card is opened, so a bad port ends the command without touching the
    // hardware.
    const int port = portText ? static_cast<int>(parseInteger(*portText, 0, 65535, "--port")) : kDefaultPort;
    if (!listen.empty() && listen.find_first_not_of("0123456789abcdefABCDEF.:[]") != std::string::npos)
        throw UsageError("--listen wants an IPv4 or IPv6 address, such as 0.0.0.0 or 192.168.1.5");

    CardSession session(choice);
    scope::AccessPolicy access(scope::makeToken(), listen, port);
    // Declared before the server, whose handlers refer to it. Locals are destroyed in reverse
    // order, so the server goes first even when an exception leaves this function.
    Scope scope(session.handle(), choice.describe(), access);
    scope::PageHandlers handlers;
    handlers.opened = [&](int page) { scope.opened(page); };
    handlers.closed = [&](int page) { scope.closed(page); };
    handlers.message = [&](int page, std::string_view text) { scope.message(page, text); };
    handlers.download = [&](std::string_view what, std::string_view query) { return scope.download(what, query); };
    scope::PageServer server(access, std::string(scope::pageHtml()), handlers);
    // Before start(), because a page may connect as soon as the server listens.
    scope.attach(server);
    InterruptCatcher interrupts;
    {
        const host::InterruptsBlocked blocked;
        try {
            server.start(listen, port);
        } catch (const std::runtime_error& e) {
            throw ToolError(e.what());
        }
    }
    std::string shownHost = "127.0.0.1";
    if (!listen.empty()) {
        // A URL needs brackets around an IPv6 address to set it apart from the port: "::1" becomes
        // "[::1]". An address already given with brackets is kept.
        shownHost = listen.find(':') != std::string::npos && listen.front() != '[' ? "[" + listen + "]" : listen;
        std::cerr << "tqx5903 scope: warning: serving every machine that reaches " << listen
                  << "; anyone with the address below controls the card\n";
    }
    // The port is asked of the server, because with --port 0 it is known only after start().
    const std::string url =
        "http://" + shownHost + ":" + std::to_string(server.port()) + "/?token=" + access.token();
    std::printf("tqx5903 scope: %s at\n    %s\n(Ctrl-C to stop)\n", choice.describe().c_str(), url.c_str());
    // Output to a pipe or file is buffered, and without the flush a program waiting for the
    // address would not see it while the command runs.
    std::fflush(stdout);
    if (open) openInBrowser(url);
    const int status = scope.run(exitWithPage);
    // run() has joined both of its threads by now, so nothing sends through the server any more.
    // The card is released last, since a request still being handled may use it.
    server.stop();
    session.release();
    return status;
}

}  // namespace

int runScope(int argc, char** argv) {
    ArgList args(argc, argv);
    return runCommand(args, kUsage, [&] { return serveScope(args); });
}

}  // namespace tqx::tool
