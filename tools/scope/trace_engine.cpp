/*
 * Turns a stream of 16-bit words, channel number in the top four bits and sample code in the low
 * twelve, into binary frames and measurements for a scope screen. ingest() gathers the words into
 * whole scans, writes them to one ring per channel and publishes their count; nextFrame() reads
 * that count and copies a stretch of the ring out through copyScans(), which reports when the
 * writer has overtaken it. reset() must come first, and since it replaces the ring with no lock,
 * neither ingest() nor a frame may run meanwhile. freeze() takes a private copy around the last
 * frame, from which frozenView() and frozenCsv() work while the ring runs on.
 */
#include "tools/scope/trace_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tqx::tool::scope {
namespace {

constexpr unsigned kChannelShift = 12;
constexpr std::uint16_t kCodeMask = 0x0FFF;
constexpr double kVoltsPerCode = 10.0 / 2048;
constexpr int kMidScale = 2048;
// A column that no sample reached: the page leaves it blank.
constexpr std::uint16_t kEmptyMin = 0xFFFF, kEmptyMax = 0;
// A crossing of the trigger level counts once the signal was this many codes
// on the other side of it, so that noise on a slow edge triggers once.
constexpr int kTriggerHysteresis = 8;
// Auto mode draws the untriggered screen once no trigger came for this long
// (or for a screen's time, when that is longer).
constexpr double kAutoTimeoutSeconds = 0.1;
// The measurements of a roll screen look at its newest scans up to this many.
constexpr std::uint64_t kMaxMeasuredScans = 1u << 20;
// The export of the samples in view stops after this many rows.
constexpr std::uint64_t kMaxCsvRows = 1'000'000;

// Code 2048 is 0 V: code 0 gives -10 V, 3072 gives (3072 - 2048) * 10 / 2048 = 5 V, and the top
// code 4095 gives about 9.995 V.
double volts(double code) { return (code - kMidScale) * kVoltsPerCode; }

// The ring is written by the acquisition's thread while the frame builder
// reads it; each sample is one relaxed atomic access (a plain move on the
// machines we build for), and the published scan count orders them.
void storeSample(std::uint16_t& at, std::uint16_t value) noexcept {
    std::atomic_ref<std::uint16_t>(at).store(value, std::memory_order_relaxed);
}
std::uint16_t loadSample(const std::uint16_t& at) noexcept {
    // The cast is there only to form the atomic_ref; the sample is loaded and not changed.
    return std::atomic_ref<std::uint16_t>(const_cast<std::uint16_t&>(at)).load(std::memory_order_relaxed);
}
void copySamples(std::uint16_t* to, const std::uint16_t* from, std::uint64_t count) noexcept {
    for (std::uint64_t i = 0; i < count; ++i) to[i] = loadSample(from[i]);
}

// Writes the low byte first whatever the machine's byte order. The string must already reach past
// the field, as nothing here grows it.
void put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put64(std::string& s, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Stores the bit pattern of the double, taken by memcpy because reading it through another pointer
// type would be undefined.
void putDouble(std::string& s, std::size_t at, double d) {
    std::uint64_t v;
    std::memcpy(&v, &d, sizeof v);
    put64(s, at, v);
}

}  // namespace

// Reduces the samples to one min/max pair per column, so that a spike of a single sample still
// shows when thousands share a column.
void envelope(std::span<const std::uint16_t> samples, std::uint32_t columns, std::vector<std::uint16_t>& pairs) {
    pairs.assign(2u * columns, 0);
    const std::uint64_t n = samples.size();
    for (std::uint32_t c = 0; c < columns; ++c) {
        // A column ends where the next begins, so each sample falls in exactly one. Ten samples on
        // 4 columns split into 0-2, 2-5, 5-7 and 7-10, upper ends excluded. The 64-bit product
        // comes before the division to keep the uneven split exact.
        const std::uint64_t from = n * c / columns, to = n * (c + 1) / columns;
        // Happens only with fewer samples than columns; the pair then has its min above its max,
        // which no real column can have.
        if (from >= to) {
            pairs[2 * c] = kEmptyMin;
            pairs[2 * c + 1] = kEmptyMax;
            continue;
        }
        std::uint16_t lo = samples[from], hi = samples[from];
        for (std::uint64_t i = from + 1; i < to; ++i) {
            lo = std::min(lo, samples[i]);
            hi = std::max(hi, samples[i]);
        }
        pairs[2 * c] = lo;
        pairs[2 * c + 1] = hi;
    }
}

// Level figures are filled in for any non-empty input. When the frequency can't be told, the
// method returns early with the reason in why and leaves frequency as it was constructed.
Measurement measure(int channel, std::span<const std::uint16_t> samples, double scanRate) {
    Measurement m;
    m.channel = channel;
    if (samples.empty()) {
        m.why = "no samples on screen";
        return m;
    }
    std::uint16_t lo = samples[0], hi = samples[0];
    double sum = 0, sumOfSquares = 0;
    for (const std::uint16_t s : samples) {
        lo = std::min(lo, s);
        hi = std::max(hi, s);
        const double v = volts(s);
        sum += v;
        sumOfSquares += v * v;
    }
    const double n = static_cast<double>(samples.size());
    m.min = volts(lo);
    m.max = volts(hi);
    m.mean = sum / n;
    // Taken about 0 V and not about the mean, so a constant offset counts in the result.
    m.rms = std::sqrt(sumOfSquares / n);
    // Four codes are about 0.02 V; below that the crossings would mostly time noise.
    if (hi - lo < 4) {
        m.why = "flat signal: peak-to-peak below 4 codes";
        return m;
    }
    // Rising crossings of the middle level, each after the signal was a tenth
    // of its swing below it; the crossing's time is interpolated between the
    // two samples around it.
    const double level = (static_cast<double>(lo) + hi) / 2;
    // With lo 1000 and hi 3000 the level is 2000 and the signal must drop under 1800 before a
    // crossing counts, so a ripple around 2000 isn't taken for extra periods.
    const double below = level - (hi - lo) * 0.1;
    bool armed = false;
    int crossings = 0;
    double first = 0, last = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double s = samples[i];
        if (s < below) armed = true;
        else if (armed && s >= level && i > 0) {
            const double before = samples[i - 1];
            // The result is a fractional scan index. With level 2000, 1900 before and 2100 now,
            // the crossing lies half a scan after sample i - 1.
            const double at = static_cast<double>(i - 1) + (before < s ? (level - before) / (s - before) : 1.0);
            if (crossings == 0) first = at;
            last = at;
            ++crossings;
            armed = false;
        }
    }
    if (crossings < 2) {
        m.why = "fewer than two crossings on screen";
        return m;
    }
    // N crossings enclose N - 1 periods. Five crossings from scan 10 to scan 410 give 400 / 4 =
    // 100 scans, which at 100000 scans a second is 1000 Hz. Averaging over the whole span makes
    // the error at the two ends count less.
    const double periodScans = (last - first) / (crossings - 1);
    if (periodScans <= 0 || scanRate <= 0) {
        m.why = "the scan rate is unknown";
        return m;
    }
    m.frequency = scanRate / periodScans;
    return m;
}

// The sample budget is shared by the channels, and a screen may take a quarter of each one's part,
// the same quarter setView() clamps to. A count below 1 is treated as 1, which avoids a division
// by zero.
std::uint64_t TraceEngine::maxScreenScans(int channels) {
    return kMaxRingSamples / static_cast<std::uint64_t>(std::max(channels, 1)) / 4;
}

void TraceEngine::reset(const View& view) {
    // Set before anything else: channels() is to count the new channels, and setView() at the end
    // returns early if its channels differ from those in view_.
    view_ = view;
    const auto ch = static_cast<std::uint64_t>(channels());
    // Room for four screens, two seconds or 1024 scans, whichever is most, within the sample
    // budget. A screen of 10000 scans at 100000 a second asks for 40000, 200000 and 1024, and so
    // gets 200000.
    const std::uint64_t wanted = std::max<std::uint64_t>(
        {4 * view.screenScans, static_cast<std::uint64_t>(2 * view.scanRate), 1024});
    capacity_ = std::min<std::uint64_t>(wanted, kMaxRingSamples / ch);
    ring_.assign(ch, std::vector<std::uint16_t>(capacity_));
    written_.store(0, std::memory_order_release);
    partial_.assign(ch, 0);
    filled_ = 0;
    // ingest() goes by this copy and doesn't read view_, which setView() can rewrite during an
    // acquisition.
    ingestFirst_ = static_cast<unsigned>(view.firstChannel);
    frozen_.clear();
    // Comes last because it clamps the screen to capacity_ and starts the trigger search at the
    // count just set to zero.
    setView(view);
}

void TraceEngine::setView(const View& view) {
    // Other channels need a new acquisition and reset(); until then the ring
    // holds the old ones, and so does the view.
    if (view.firstChannel != view_.firstChannel || view.lastChannel != view_.lastChannel) return;
    view_ = view;
    // At most a quarter of the ring, so the writer needs about three more screens' time before it
    // overwrites the one being copied.
    view_.screenScans = std::clamp<std::uint64_t>(view_.screenScans, 2, std::max<std::uint64_t>(capacity_ / 4, 2));
    view_.columns = std::clamp<std::uint32_t>(view_.columns, 16, 4096);
    view_.preTrigger = std::clamp(view_.preTrigger, 0.0, 1.0);
    if (view_.triggerChannel < view_.firstChannel || view_.triggerChannel > view_.lastChannel)
        view_.triggerChannel = view_.firstChannel;
    const std::uint64_t written = scansWritten();
    // Scans taken before the change are not searched, so a trigger found from here on belongs to
    // the new settings.
    searchFrom_ = written;
    armed_ = false;
    lastFrameEnd_ = 0;
    // Negative means that no frame time is known yet; triggeredFrame() then starts the Auto
    // timeout at its first call.
    lastFrameAt_ = -1;
    singleDone_ = false;
    // Scans per roll column, rounded up so that the columns cover at least the screen. For 10000
    // scans on 1500 columns this is 7, and the roll screen spans 10500 scans.
    rollWidth_ = std::max<std::uint64_t>(1, (view_.screenScans + view_.columns - 1) / view_.columns);
    rollDoneUpTo_ = 0;
    rollPairs_.assign(static_cast<std::size_t>(channels()), std::vector<std::uint16_t>(2u * view_.columns));
    // Marks each slot as holding no column, as no real column number gets this high.
    rollColumnOf_.assign(view_.columns, std::numeric_limits<std::uint64_t>::max());
}

void TraceEngine::rearm() noexcept {
    singleDone_ = false;
    // Starts at the present count, so the next single screen shows an event after the rearming and
    // not one already in the ring.
    searchFrom_ = scansWritten();
    armed_ = false;
    frozen_.clear();
}

// Called with any number of words: a scan split between two calls is kept in partial_ and filled_
// until the rest arrives.
void TraceEngine::ingest(std::span<const std::uint16_t> words) {
    if (ring_.empty()) return;
    const unsigned first = ingestFirst_;
    const std::size_t ch = ring_.size();
    std::uint64_t written = written_.load(std::memory_order_relaxed);
    for (const std::uint16_t word : words) {
        const unsigned channel = word >> kChannelShift;
        // The stream starts anywhere in a scan, and an overrun can drop words:
        // a word that is not the next channel of the scan starts over.
        if (channel != first + filled_) {
            // The unfinished scan is dropped, so the channels of a stored scan stay together. With
            // channels 0 to 2 and the words 0 1 0 1 2, the second 0 discards the first two words
            // and begins the scan that is stored.
            filled_ = 0;
            if (channel != first) continue;
        }
        partial_[filled_++] = word & kCodeMask;
        if (filled_ == ch) {
            const std::uint64_t slot = written % capacity_;
            for (std::size_t c = 0; c < ch; ++c) storeSample(ring_[c][slot], partial_[c]);
            ++written;
            filled_ = 0;
            // Published as they come, so that the frame builder sees new
            // scans within one read.
            if ((written & 0x3FF) == 0) written_.store(written, std::memory_order_release);
        }
    }
    // Stored with release after the samples, so a reader that acquires this count also sees the
    // scans below it.
    written_.store(written, std::memory_order_release);
}

// Copies scans by their number since reset(), one vector per channel. It returns false if some are
// not yet written or no longer held; out may then hold mixed data and must not be used.
bool TraceEngine::copyScans(std::uint64_t first, std::uint64_t count,
                            std::vector<std::vector<std::uint16_t>>& out) const {
    const std::uint64_t before = scansWritten();
    // The order matters: once first + count is known to be within before, the unsigned subtraction
    // can't wrap.
    if (first + count > before || before - first > capacity_) return false;
    out.resize(ring_.size());
    for (std::size_t c = 0; c < ring_.size(); ++c) {
        out[c].resize(count);
        const std::uint64_t start = first % capacity_;
        // The part up to the end of the ring; the rest continues at slot 0. With capacity 1000,
        // 300 scans from slot 900 are copied as 100 and then 200.
        const std::uint64_t head = std::min(count, capacity_ - start);
        copySamples(out[c].data(), ring_[c].data() + start, head);
        if (head < count) copySamples(out[c].data() + head, ring_[c].data(), count - head);
    }
    // The writer may have come round while we copied: then the oldest scans
    // copied are not the ones asked for.
    const std::uint64_t after = scansWritten();
    return after - first <= capacity_;
}

// Builds a header followed by each channel's columns in turn, every column a 16-bit min and max,
// low byte first, so 4 bytes. With no more scans than columns, each scan becomes a column of its
// own and kFlagSamples says so.
Frame TraceEngine::encode(const std::vector<std::vector<std::uint16_t>>& scans, std::uint64_t firstScan,
                          std::uint8_t kind, double startSeconds, double secondsPerScan, bool triggered,
                          bool stopped, std::uint32_t columns) const {
    namespace L = frame_layout;
    const std::uint64_t n = scans.empty() ? 0 : scans[0].size();
    const bool samples = n <= columns;
    const auto cols = static_cast<std::uint32_t>(samples ? n : columns);
    Frame f;
    f.firstScan = firstScan;
    f.scans = n;
    f.triggered = triggered;
    // Filled with zeros, so header bytes not written below, such as 13 to 15, read as 0.
    f.bytes.assign(L::kHeaderBytes + scans.size() * cols * 4u, '\0');
    put32(f.bytes, 0, L::kMagic);
    // Only the live paths advance the number, so a view of frozen scans repeats that of the last
    // live frame.
    put32(f.bytes, 4, frameNumber_);
    f.bytes[8] = static_cast<char>(kind);
    f.bytes[9] = static_cast<char>(view_.mode);
    f.bytes[10] = static_cast<char>((triggered ? L::kFlagTriggered : 0) | (samples ? L::kFlagSamples : 0) |
                                    (stopped ? L::kFlagStopped : 0));
    f.bytes[11] = static_cast<char>(scans.size());
    f.bytes[12] = static_cast<char>(view_.firstChannel);
    put32(f.bytes, 16, cols);
    putDouble(f.bytes, 24, startSeconds);
    // Time per column: 10000 scans of 10 microseconds on 1000 columns make 100 microseconds each.
    putDouble(f.bytes, 32, samples ? secondsPerScan : secondsPerScan * static_cast<double>(n) / cols);
    putDouble(f.bytes, 40, view_.scanRate);
    put64(f.bytes, 48, firstScan);
    put64(f.bytes, 56, n);
    std::vector<std::uint16_t> pairs;
    std::size_t at = L::kHeaderBytes;
    for (const auto& channel : scans) {
        if (samples) {
            pairs.resize(2 * n);
            for (std::uint64_t i = 0; i < n; ++i) pairs[2 * i] = pairs[2 * i + 1] = channel[i];
        } else {
            envelope(channel, cols, pairs);
        }
        for (const std::uint16_t v : pairs) {
            f.bytes[at++] = static_cast<char>(v & 0xFF);
            f.bytes[at++] = static_cast<char>(v >> 8);
        }
    }
    return f;
}

// Leaves out empty if the scans can't be copied. The roll screen needs this second copy because
// its columns keep only minima and maxima, from which no mean or frequency can be had.
void TraceEngine::measureWindow(std::uint64_t first, std::uint64_t count, std::vector<Measurement>& out) const {
    out.clear();
    std::vector<std::vector<std::uint16_t>> scans;
    if (!copyScans(first, count, scans)) return;
    for (std::size_t c = 0; c < scans.size(); ++c)
        out.push_back(measure(view_.firstChannel + static_cast<int>(c), scans[c], view_.scanRate));
}

// Runs on to the end of the range and so returns the newest trigger in it, not the first. armed_
// lives on between calls, so an edge is still found when its low part was seen by one call and its
// crossing by the next.
std::optional<std::uint64_t> TraceEngine::findTrigger(std::uint64_t from, std::uint64_t to) {
    const auto& samples = ring_[static_cast<std::size_t>(view_.triggerChannel - view_.firstChannel)];
    const int level = view_.triggerLevelCode;
    std::optional<std::uint64_t> found;
    for (std::uint64_t i = from; i < to; ++i) {
        const int s = loadSample(samples[i % capacity_]);
        if (view_.triggerRising) {
            // For a rising trigger at 2048 the signal must be seen below 2040 before 2048 or more
            // counts.
            if (s < level - kTriggerHysteresis) armed_ = true;
            else if (armed_ && s >= level) {
                found = i;
                armed_ = false;
            }
        } else {
            if (s > level + kTriggerHysteresis) armed_ = true;
            else if (armed_ && s <= level) {
                found = i;
                armed_ = false;
            }
        }
    }
    return found;
}

std::optional<Frame> TraceEngine::window(std::uint64_t first, std::uint64_t count, bool triggered,
                                         std::uint64_t triggerScan, std::vector<Measurement>* measurements) {
    std::vector<std::vector<std::uint16_t>> scans;
    if (!copyScans(first, count, scans)) return std::nullopt;
    const double perScan = 1.0 / view_.scanRate;
    // Triggered: time 0 is the trigger; free-running: the screen starts where
    // the pre-trigger position would put it.
    const double start = triggered ? -static_cast<double>(triggerScan - first) * perScan
                                   : -view_.preTrigger * static_cast<double>(view_.screenScans) * perScan;
    // Advanced only after the copy succeeded and before encode() writes it, so a failed copy uses
    // up no number.
    ++frameNumber_;
    Frame f = encode(scans, first, frame_layout::kKindLive, start, perScan, triggered, false, view_.columns);
    if (measurements) {
        measurements->clear();
        for (std::size_t c = 0; c < scans.size(); ++c)
            measurements->push_back(measure(view_.firstChannel + static_cast<int>(c), scans[c], view_.scanRate));
    }
    // freeze() takes its stretch of scans and its time axis from these, so they must describe the
    // frame just built.
    lastFirst_ = first;
    lastScans_ = count;
    lastStartSeconds_ = start;
    lastTriggered_ = triggered;
    lastTriggerScan_ = triggerScan;
    return f;
}

std::optional<Frame> TraceEngine::triggeredFrame(double now, std::vector<Measurement>* measurements) {
    const std::uint64_t written = scansWritten();
    const std::uint64_t screen = view_.screenScans;
    const auto pre = static_cast<std::uint64_t>(std::llround(view_.preTrigger * static_cast<double>(screen)));
    // A screen of 1000 scans with preTrigger 0.2 has 200 before the trigger and 800 from it on.
    const std::uint64_t post = screen - std::min(pre, screen);
    // Only the newest triggers matter: looking further back than two screens
    // would draw old news.
    std::uint64_t from = std::max(searchFrom_, written > 2 * screen ? written - 2 * screen : 0);
    // Keeps *found - pre from going below scan 0.
    from = std::max(from, pre);
    // Once the ring has wrapped, a trigger is of use only if the scans before it are still held
    // too.
    if (written > capacity_) from = std::max(from, written - capacity_ + pre + 1);
    std::optional<std::uint64_t> found;
    if (written > post && from < written - post) {
        // A trigger is taken only when the rest of its screen has been written; later scans wait
        // for the next call.
        const std::uint64_t to = written - post;
        found = findTrigger(from, to);
        // Moved on even if the copy below fails: that trigger is then given up and a later one is
        // drawn.
        searchFrom_ = to;
    }
    if (found) {
        auto f = window(*found - pre, screen, true, *found, measurements);
        if (!f) return std::nullopt;
        // The next trigger is looked for after the end of this screen, so triggered screens don't
        // overlap.
        searchFrom_ = std::max(searchFrom_, *found + post);
        lastFrameEnd_ = *found + post;
        lastFrameAt_ = now;
        armed_ = false;
        if (view_.mode == Mode::Single) singleDone_ = true;
        return f;
    }
    // In the other modes nothing is drawn until a trigger comes.
    if (view_.mode != Mode::Auto) return std::nullopt;
    if (lastFrameAt_ < 0) lastFrameAt_ = now;
    // A screen of 50000 scans at 100000 a second waits 0.5 s, since after 0.1 s a trigger's screen
    // could not be complete.
    const double timeout = std::max(kAutoTimeoutSeconds, static_cast<double>(screen) / view_.scanRate);
    // Besides the timeout, a full screen of scans newer than the last frame is needed, so
    // untriggered screens don't repeat old ones.
    if (now - lastFrameAt_ < timeout || written < screen || written - screen < lastFrameEnd_) return std::nullopt;
    auto f = window(written - screen, screen, false, 0, measurements);
    if (!f) return std::nullopt;
    lastFrameEnd_ = written;
    lastFrameAt_ = now;
    return f;
}

// Columns are numbered from the first scan of the acquisition, so a finished column keeps its min
// and max while it moves across the screen, and each call works out only the new ones.
std::optional<Frame> TraceEngine::rollFrame(std::vector<Measurement>* measurements) {
    const std::uint64_t written = scansWritten();
    const std::uint64_t screen = view_.screenScans;
    const double perScan = 1.0 / view_.scanRate;
    if (rollWidth_ == 1) {
        // A screen of fewer scans than columns: its samples as they are.
        const std::uint64_t n = std::min(screen, written);
        if (n < 2 || written == rollDoneUpTo_) return std::nullopt;  // nothing new to draw
        // Counts scans in this branch but columns in the one below; setView() clears it whenever
        // the width may change.
        rollDoneUpTo_ = written;
        auto f = window(written - n, n, false, 0, measurements);
        if (f) {
            // Replaces the start that window() derived from the pre-trigger position: on a roll
            // screen time 0 is the newest end.
            lastStartSeconds_ = -static_cast<double>(n) * perScan;
            putDouble(f->bytes, 24, lastStartSeconds_);
        }
        return f;
    }
    const std::uint32_t cols = view_.columns;
    const std::uint64_t complete = written / rollWidth_;  // columns whose scans are all in
    if (complete == 0 || complete == rollDoneUpTo_) return std::nullopt;  // no new column yet
    // First column whose scans are all still in the ring. With 10500 written, capacity 10000 and
    // width 7 it is 500 / 7 + 1 = 72, which begins at scan 504.
    const std::uint64_t oldestHeld = written > capacity_ ? (written - capacity_) / rollWidth_ + 1 : 0;
    std::uint64_t from = std::max({rollDoneUpTo_, complete > cols ? complete - cols : 0, oldestHeld});
    std::vector<std::vector<std::uint16_t>> scans;
    std::vector<std::uint16_t> pairs;
    for (std::uint64_t column = from; column < complete; ++column) {
        // A column that can't be copied is skipped; its slot keeps another column's number and is
        // therefore drawn blank below.
        if (!copyScans(column * rollWidth_, rollWidth_, scans)) continue;
        const std::uint64_t slot = column % cols;
        for (std::size_t c = 0; c < scans.size(); ++c) {
            const auto [lo, hi] = std::minmax_element(scans[c].begin(), scans[c].end());
            rollPairs_[c][2 * slot] = *lo;
            rollPairs_[c][2 * slot + 1] = *hi;
        }
        rollColumnOf_[slot] = column;
    }
    // The frame shows columns complete - cols .. complete - 1, the newest at
    // the right; those before the start are blank.
    const auto firstColumn = static_cast<std::int64_t>(complete) - static_cast<std::int64_t>(cols);
    rollDoneUpTo_ = complete;

    namespace L = frame_layout;
    ++frameNumber_;
    Frame f;
    f.firstScan = firstColumn > 0 ? static_cast<std::uint64_t>(firstColumn) * rollWidth_ : 0;
    f.scans = cols * rollWidth_;
    f.bytes.assign(L::kHeaderBytes + rollPairs_.size() * cols * 4u, '\0');
    put32(f.bytes, 0, L::kMagic);
    put32(f.bytes, 4, frameNumber_);
    f.bytes[8] = static_cast<char>(L::kKindLive);
    f.bytes[9] = static_cast<char>(Mode::Roll);
    f.bytes[11] = static_cast<char>(rollPairs_.size());
    f.bytes[12] = static_cast<char>(view_.firstChannel);
    put32(f.bytes, 16, cols);
    const double start = -static_cast<double>(cols * rollWidth_) * perScan;
    putDouble(f.bytes, 24, start);
    putDouble(f.bytes, 32, static_cast<double>(rollWidth_) * perScan);
    putDouble(f.bytes, 40, view_.scanRate);
    put64(f.bytes, 48, f.firstScan);
    put64(f.bytes, 56, f.scans);
    std::size_t at = L::kHeaderBytes;
    for (const auto& p : rollPairs_) {
        for (std::uint64_t k = 0; k < cols; ++k) {
            const std::int64_t signedColumn = firstColumn + static_cast<std::int64_t>(k);
            const auto column = static_cast<std::uint64_t>(signedColumn);
            std::uint16_t lo = kEmptyMin, hi = kEmptyMax;
            // A slot is reused every cols columns, so its pair counts only if the slot still names
            // this very column.
            if (signedColumn >= 0 && rollColumnOf_[column % cols] == column) {
                lo = p[2 * (column % cols)];
                hi = p[2 * (column % cols) + 1];
            }
            f.bytes[at++] = static_cast<char>(lo & 0xFF);
            f.bytes[at++] = static_cast<char>(lo >> 8);
            f.bytes[at++] = static_cast<char>(hi & 0xFF);
            f.bytes[at++] = static_cast<char>(hi >> 8);
        }
    }
    lastFirst_ = f.firstScan;
    // Before the screen has filled, only the scans that exist are counted, not the blank part.
    lastScans_ = std::min<std::uint64_t>(f.scans, complete * rollWidth_);
    lastStartSeconds_ = start;
    lastTriggered_ = false;
    if (measurements) {
        // Goes up to the newest scan, including those of a column not yet complete.
        const std::uint64_t n = std::min({screen, written, kMaxMeasuredScans});
        measureWindow(written - n, n, *measurements);
    }
    return f;
}

// Returns nothing when there is nothing new to draw, so it can be polled. nowSeconds serves only
// the Auto timeout and must run forward from zero or above, as a negative time stands for none.
std::optional<Frame> TraceEngine::nextFrame(double nowSeconds, std::vector<Measurement>* measurements) {
    if (ring_.empty() || singleDone_ || frozen()) return std::nullopt;
    if (view_.mode == Mode::Roll) return rollFrame(measurements);
    return triggeredFrame(nowSeconds, measurements);
}

// Keeps up to a screen on either side of the last frame for panning: a frame of 1000 scans at 5000
// gives scans 4000 to 7000, cut to what is written and still held. Before the first frame nothing
// is frozen.
void TraceEngine::freeze() {
    frozen_.clear();
    if (lastScans_ == 0) return;
    const std::uint64_t written = scansWritten();
    const std::uint64_t oldest = written > capacity_ ? written - capacity_ + 1 : 0;
    std::uint64_t first = lastFirst_ > lastScans_ ? lastFirst_ - lastScans_ : 0;
    first = std::max(first, oldest);
    std::uint64_t end = std::min(written, lastFirst_ + 2 * lastScans_);
    if (end <= first) return;
    if (!copyScans(first, end - first, frozen_)) {
        frozen_.clear();
        return;
    }
    frozenFirst_ = first;
    // Moves the start back by the scans added in front, so each scan keeps the time it had on
    // screen: -5 ms less 1000 scans at 100000 a second is -15 ms.
    frozenStartSeconds_ = lastStartSeconds_ - static_cast<double>(lastFirst_ - first) / view_.scanRate;
}

std::optional<Frame> TraceEngine::frozenView(double fromSeconds, double toSeconds, std::uint32_t columns,
                                             std::vector<Measurement>* measurements) const {
    // Written as a negation so that a NaN bound is refused as well.
    if (frozen_.empty() || !(toSeconds > fromSeconds) || !std::isfinite(fromSeconds) || !std::isfinite(toSeconds))
        return std::nullopt;
    const double perScan = 1.0 / view_.scanRate;
    const std::uint64_t held = frozen_[0].size();
    // Rounded outwards, with one more scan at the end, so that the trace reaches both edges of the
    // view.
    const double a = std::floor((fromSeconds - frozenStartSeconds_) / perScan);
    const double b = std::ceil((toSeconds - frozenStartSeconds_) / perScan) + 1;
    // Clamped while still a double, because converting a negative or too large value to an
    // unsigned integer is undefined.
    const auto first = static_cast<std::uint64_t>(std::clamp(a, 0.0, static_cast<double>(held)));
    const auto end = static_cast<std::uint64_t>(std::clamp(b, 0.0, static_cast<double>(held)));
    if (end <= first) return std::nullopt;
    std::vector<std::vector<std::uint16_t>> scans(frozen_.size());
    for (std::size_t c = 0; c < frozen_.size(); ++c)
        scans[c].assign(frozen_[c].begin() + static_cast<std::ptrdiff_t>(first),
                        frozen_[c].begin() + static_cast<std::ptrdiff_t>(end));
    if (measurements) {
        measurements->clear();
        for (std::size_t c = 0; c < scans.size(); ++c)
            measurements->push_back(measure(view_.firstChannel + static_cast<int>(c), scans[c], view_.scanRate));
    }
    return encode(scans, frozenFirst_ + first, frame_layout::kKindView,
                  frozenStartSeconds_ + static_cast<double>(first) * perScan, perScan, lastTriggered_, true,
                  std::clamp<std::uint32_t>(columns, 16, 4096));
}

// Gives one row per scan with both time limits included; with nothing frozen the result is the
// header line alone.
std::string TraceEngine::frozenCsv(double fromSeconds, double toSeconds) const {
    std::string out = "time_s";
    for (std::size_t c = 0; c < frozen_.size(); ++c) out += ",ch" + std::to_string(view_.firstChannel + static_cast<int>(c)) + "_V";
    out += "\n";
    if (frozen_.empty()) return out;
    const double perScan = 1.0 / view_.scanRate;
    char cell[48];
    std::uint64_t rows = 0;
    for (std::uint64_t i = 0; i < frozen_[0].size() && rows < kMaxCsvRows; ++i) {
        const double t = frozenStartSeconds_ + static_cast<double>(i) * perScan;
        if (t < fromSeconds || t > toSeconds) continue;
        std::snprintf(cell, sizeof cell, "%.9g", t);
        out += cell;
        for (const auto& channel : frozen_) {
            // One code is about 0.0049 V, so five decimals keep neighbouring codes apart.
            std::snprintf(cell, sizeof cell, ",%.5f", volts(channel[i]));
            out += cell;
        }
        out += "\n";
        // Counts rows written, not scans passed over, so the limit applies from the start of the
        // chosen range.
        ++rows;
    }
    return out;
}

}  // namespace tqx::tool::scope
