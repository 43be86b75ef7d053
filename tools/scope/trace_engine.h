// The data path of tqx5903 scope between the card and the page: the sample
// words of the running acquisition go into a ring of scans, one array per
// channel; the frame builder turns the newest of them into what the page
// draws, a few hundred pixel columns per channel, each the minimum and the
// maximum of the samples that fall into it (so a one-sample spike stays
// visible however far the trace is zoomed out), or the samples themselves
// when a screen holds fewer of them than it has columns.
//
// Triggering on a running stream happens here, in the samples: the card's
// own trigger can only start an acquisition once. Every channel of a frame
// comes from the same window of scans, hence from the same trigger.
//
// Thread safety: ingest() is called by the acquisition's consumer, the one
// writer of the ring; everything else by the frame builder's thread. The
// ring publishes what it wrote through an atomic count and the builder checks
// after reading that the writer did not come round again meanwhile, so
// neither waits for the other. reset() requires that no ingest() runs
// (between two acquisitions); it may run while the builder is idle only, so
// the caller holds the builder's lock around it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tqx::tool::scope {

enum class Mode : std::uint8_t { Roll = 0, Auto = 1, Normal = 2, Single = 3 };

// What the page asked to see, as the frame builder uses it.
struct View {
    int firstChannel = 8;
    int lastChannel = 11;
    double scanRate = 10'000;      // scans per second, as the card really runs
    std::uint64_t screenScans = 0; // scans across the whole screen (ten divisions)
    std::uint32_t columns = 800;   // pixel columns of the trace area
    Mode mode = Mode::Auto;
    int triggerChannel = 8;         // one of the scanned channels
    bool triggerRising = true;
    int triggerLevelCode = 2048;    // 12-bit code
    double preTrigger = 0.5;        // 0..1 of the screen before the trigger
};

// Per channel, what a frame's window of samples measures.
struct Measurement {
    int channel = 0;
    double min = 0, max = 0, mean = 0, rms = 0;  // volts
    std::optional<double> frequency;             // Hz
    std::string why;                             // why the frequency is missing
};

// A window of scans made ready to send: the 64-byte header the page reads,
// then per channel `columns` pairs of 16-bit codes (minimum, maximum).
struct Frame {
    std::string bytes;
    std::uint64_t firstScan = 0;
    std::uint64_t scans = 0;
    bool triggered = false;
};

// Frame header: little-endian, at these byte offsets.
namespace frame_layout {
inline constexpr std::uint32_t kMagic = 0x46585154;  // "TQXF"
inline constexpr std::size_t kHeaderBytes = 64;
inline constexpr std::uint8_t kKindLive = 0, kKindView = 1;
inline constexpr std::uint8_t kFlagTriggered = 1, kFlagSamples = 2, kFlagStopped = 4;
}  // namespace frame_layout

// Column envelopes, raw sample pairs and the measurements of one window of a
// channel's samples. Exposed for the tests and the stopped trace's views.
void envelope(std::span<const std::uint16_t> samples, std::uint32_t columns, std::vector<std::uint16_t>& pairs);
Measurement measure(int channel, std::span<const std::uint16_t> samples, double scanRate);

class TraceEngine {
public:
    // Ring sizes: at most this many samples over all channels (128 MiB), and
    // at least two seconds or four screens per channel below that.
    static constexpr std::uint64_t kMaxRingSamples = 64ull << 20;
    // The longest screen the ring serves: a quarter of it.
    static std::uint64_t maxScreenScans(int channels);

    // Starts over for a new acquisition with `view` (its screen already within
    // maxScreenScans). Not concurrent with ingest().
    void reset(const View& view);
    // Changes what is drawn without a new acquisition (scales, mode, trigger).
    // A view of other channels is ignored: those come with reset().
    void setView(const View& view);
    const View& view() const noexcept { return view_; }

    // Appends sample words (channel << 12 | code) of the running acquisition.
    void ingest(std::span<const std::uint16_t> words);
    std::uint64_t scansWritten() const noexcept { return written_.load(std::memory_order_acquire); }

    // The frame to draw now, or nothing when there is no new one (a normal
    // trigger that did not come, too few samples yet). `measurements` gets
    // the window's measurements when asked for (a second pass over it).
    std::optional<Frame> nextFrame(double nowSeconds, std::vector<Measurement>* measurements);

    // A single-shot trigger has been drawn: the trace is stopped.
    bool singleDone() const noexcept { return singleDone_; }
    void rearm() noexcept;

    // Keeps a copy of the scans around the last frame for a stopped trace
    // (up to a screen on each side, as far as the ring holds them).
    void freeze();
    bool frozen() const noexcept { return !frozen_.empty(); }
    // The frozen scans from `fromSeconds` to `toSeconds` (relative to the last
    // frame's time axis) in `columns` columns.
    std::optional<Frame> frozenView(double fromSeconds, double toSeconds, std::uint32_t columns,
                                    std::vector<Measurement>* measurements) const;
    // The frozen window as rows of codes (time, one code per channel), for
    // the export of what is on screen.
    std::string frozenCsv(double fromSeconds, double toSeconds) const;

private:
    int channels() const noexcept { return view_.lastChannel - view_.firstChannel + 1; }
    // Copies scans [first, first + count) of every channel into `out`, one
    // array per channel; false when the ring no longer holds them all.
    bool copyScans(std::uint64_t first, std::uint64_t count, std::vector<std::vector<std::uint16_t>>& out) const;
    Frame encode(const std::vector<std::vector<std::uint16_t>>& scans, std::uint64_t firstScan, std::uint8_t kind,
                 double startSeconds, double secondsPerScan, bool triggered, bool stopped,
                 std::uint32_t columns) const;
    std::optional<std::uint64_t> findTrigger(std::uint64_t from, std::uint64_t to);
    std::optional<Frame> rollFrame(std::vector<Measurement>* measurements);
    std::optional<Frame> triggeredFrame(double nowSeconds, std::vector<Measurement>* measurements);
    std::optional<Frame> window(std::uint64_t first, std::uint64_t count, bool triggered,
                                std::uint64_t triggerScan, std::vector<Measurement>* measurements);
    void measureWindow(std::uint64_t first, std::uint64_t count, std::vector<Measurement>& out) const;

    View view_;
    std::uint64_t capacity_ = 0;  // scans per channel
    std::vector<std::vector<std::uint16_t>> ring_;
    std::atomic<std::uint64_t> written_{0};
    // The writer's own: the scan's first channel (view_ may change under the
    // builder's lock meanwhile) and its partial scan.
    unsigned ingestFirst_ = 0;
    std::vector<std::uint16_t> partial_;
    std::size_t filled_ = 0;

    // Frame builder's state.
    std::uint32_t frameNumber_ = 0;
    std::uint64_t searchFrom_ = 0;
    bool armed_ = false;
    double lastFrameAt_ = -1;
    std::uint64_t lastFrameEnd_ = 0;
    bool singleDone_ = false;
    // The last frame's window, for freeze().
    std::uint64_t lastFirst_ = 0, lastScans_ = 0;
    double lastStartSeconds_ = 0;
    bool lastTriggered_ = false;
    std::uint64_t lastTriggerScan_ = 0;
    // Roll mode's columns, aligned to whole multiples of `rollWidth_` scans
    // since the start, so that each is computed once: slot = column % columns.
    std::uint64_t rollWidth_ = 1;
    std::uint64_t rollDoneUpTo_ = 0;  // columns computed before this one
    std::vector<std::vector<std::uint16_t>> rollPairs_;
    std::vector<std::uint64_t> rollColumnOf_;  // which column each slot holds
    // Frozen scans and the time of their first scan on the last frame's axis.
    std::vector<std::vector<std::uint16_t>> frozen_;
    double frozenStartSeconds_ = 0;
    std::uint64_t frozenFirst_ = 0;
};

}  // namespace tqx::tool::scope
