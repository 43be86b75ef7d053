// What the tool makes of the raw sample words: whole scans with the moment
// each was taken, per-channel statistics, the CSV file and the data of the
// plot.
//
// A sample word of the virtual card is `channel << 12 | code`, with a 12-bit
// code. The tool reads codes on the ±10 V input range: code 0 is -10 V, 2048
// is 0 V and 4095 is +9.995 V (10/2048 V per code), the same scale on which
// the trigger level is given in millivolts.
//
// Thread safety: none of these classes is shared; the acquisition's consumer
// thread owns them all.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TQX5903.h"
#include "sim/sample_clock.h"
#include "wire/packet_layout.h"

namespace tqx::tool {

inline constexpr unsigned kChannelShift = 12;
inline constexpr std::uint16_t kCodeMask = 0x0FFF;
inline constexpr int kChannelCount = 16;
inline constexpr int kMidScaleCode = 2048;
inline constexpr double kVoltsPerCode = 10.0 / 2048;
// The card's base clock, from which the sample clock is divided.
inline constexpr double kBaseClockHz = double{wire::adparam::kBaseClockHz};
// Words that TQX5903_InitDeviceAD reads and throws away after the start.
inline constexpr std::uint64_t kWordsDiscardedAtStart = wire::kWordsDiscardedAtStart;

inline unsigned wordChannel(std::uint16_t word) { return word >> kChannelShift; }
inline unsigned wordCode(std::uint16_t word) { return word & kCodeMask; }
inline double codeToVolts(unsigned code) {
    return (static_cast<int>(code) - kMidScaleCode) * kVoltsPerCode;
}

// The unit in which values are written and summarised.
struct Units {
    bool codes = false;  // raw 12-bit codes instead of volts
    double value(unsigned code) const { return codes ? static_cast<double>(code) : codeToVolts(code); }
    const char* name() const { return codes ? "code" : "V"; }
};

// When the card took each word of the stream, counted from the start of the
// acquisition (or from the trigger): one sample per divider period of the base
// clock, channels in turn, and in group mode a pause after each group of scans.
// It is the clock the virtual card runs on (sim/sample_clock.h), in ticks of
// the base clock.
using SampleClock = sim::SampleClock;

// The clock of an acquisition of `para`, at its start.
SampleClock sampleClockOf(const ADPara& para);
// Samples per second over all channels, as the divider really gives them
// (the divider is an integer, so this can differ from what was asked).
inline double sampleRate(const SampleClock& clock) noexcept {
    return clock.divider > 0 ? kBaseClockHz / static_cast<double>(clock.divider) : 0.0;
}
// Seconds from the start to word `index` (word 0 is the first the card sent).
inline double timeOfWord(const SampleClock& clock, std::uint64_t index) noexcept {
    return clock.running() ? static_cast<double>(clock.tickAhead(index)) / kBaseClockHz : 0.0;
}

// Cuts the word stream into whole scans (FirstChannel..LastChannel), using
// the channel tag of every word: the stream does not start at a scan boundary
// (the library discards 512 words of it), and a card that overran may have
// dropped words in the middle. Words outside a whole scan are counted and
// skipped.
class ScanAssembler {
public:
    // `firstIndex`: the stream position of the first word fed.
    ScanAssembler(int firstChannel, int lastChannel, std::uint64_t firstIndex);

    struct Scan {
        std::uint64_t firstWordIndex;       // stream position of its first word
        std::span<const unsigned> codes;    // one code per channel, in scan order
    };
    template <class OnScan>
    void feed(std::span<const std::uint16_t> words, OnScan&& onScan) {
        for (const std::uint16_t word : words) {
            const std::uint64_t index = nextIndex_++;
            const unsigned expected = static_cast<unsigned>(first_) + filled_;
            if (wordChannel(word) != expected) {
                skipped_ += filled_;
                filled_ = 0;
                if (wordChannel(word) != static_cast<unsigned>(first_)) {
                    ++skipped_;
                    continue;
                }
            }
            if (filled_ == 0) scanStart_ = index;
            codes_[filled_++] = wordCode(word);
            if (filled_ == codes_.size()) {
                onScan(Scan{scanStart_, std::span<const unsigned>(codes_)});
                filled_ = 0;
            }
        }
    }
    // Words that belonged to no whole scan, the unfinished one at the end included.
    std::uint64_t skippedWords() const noexcept { return skipped_ + filled_; }

private:
    int first_;
    std::vector<unsigned> codes_;
    std::size_t filled_ = 0;
    std::uint64_t nextIndex_;
    std::uint64_t scanStart_ = 0;
    std::uint64_t skipped_ = 0;
};

// Minimum, maximum, mean and RMS of one channel.
class ChannelStats {
public:
    void add(double value) noexcept;
    std::uint64_t count() const noexcept { return count_; }
    double min() const noexcept { return min_; }
    double max() const noexcept { return max_; }
    double mean() const noexcept;
    double rms() const noexcept;

private:
    std::uint64_t count_ = 0;
    double min_ = 0, max_ = 0, sum_ = 0, sumOfSquares_ = 0;
};

// The text of each of the 4,096 codes in one unit, made once: a row of
// sixteen values is then sixteen copies instead of sixteen number
// formattings. Each text is what std::to_chars gives for the value.
class CodeTexts {
public:
    explicit CodeTexts(Units units);
    std::string_view text(unsigned code) const noexcept {
        const Entry& e = entries_[code & kCodeMask];
        return std::string_view(chars_.data() + e.at, e.length);
    }

private:
    struct Entry {
        std::uint32_t at;
        std::uint32_t length;
    };
    std::string chars_;
    std::vector<Entry> entries_;
};

// Writes one row per scan: the time in seconds, then one value per channel.
// The header goes out with the first row, so a run that read nothing writes
// nothing, also to standard output.
class CsvWriter {
public:
    // `out` is the stream written to (a file opened by the caller, or
    // std::cout); `name` names it in messages.
    CsvWriter(std::ostream& out, std::string name, int firstChannel, int lastChannel, Units units);
    void write(double seconds, std::span<const unsigned> codes);
    // Flushes; throws a ToolError when the data did not all land.
    void close();
    std::uint64_t rows() const noexcept { return rows_; }

private:
    std::ostream& out_;
    std::string name_;
    std::string header_;
    CodeTexts texts_;
    std::uint64_t rows_ = 0;
    std::string line_;
};

// What the plot shows: the scans from the first one up to a time span. A
// span of more scans than the picture has pixel columns is kept as its
// envelope instead: per column the minimum and maximum of each channel, in
// two rows at the column's time (maximum first in every other column, so
// that the trace runs along the extremes), which keeps the plot quick and
// small and shows what a pixel column would show of every sample.
struct PlotData {
    int firstChannel = 0;
    int lastChannel = 0;
    Units units;
    bool envelope = false;                      // min/max per column
    std::vector<double> times;                  // seconds, one per row
    std::vector<std::vector<double>> channels;  // one trace per channel
};

class PlotCollector {
public:
    // Columns of the picture's plot area that the envelope fills.
    static constexpr std::size_t kColumns = 1000;

    // `spanSeconds`: the time the plot shows (expected, when it is the
    // whole acquisition); `scanPeriod`: the seconds from one scan to the
    // next; `unbounded`: keep going past the span (the whole acquisition,
    // whose group pauses may make it longer than expected).
    PlotCollector(int firstChannel, int lastChannel, Units units, double spanSeconds, double scanPeriod,
                  bool unbounded);
    void add(double seconds, std::span<const unsigned> codes);
    // The rows to draw (the envelope's are made here).
    PlotData data() const;

private:
    struct Column {
        double time = 0;
        std::vector<double> min, max;
    };
    PlotData raw_;
    std::vector<Column> columns_;
    double span_;
    bool unbounded_;
    double columnWidth_ = 0;
    double start_ = 0;
    bool started_ = false;
};

}  // namespace tqx::tool
