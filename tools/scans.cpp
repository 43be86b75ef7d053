#include "tools/scans.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "tools/errors.h"

namespace tqx::tool {
namespace {

// Base-clock ticks per microsecond of the group interval.
constexpr std::int64_t kTicksPerMicrosecond = 40;

void appendNumber(std::string& line, double value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    line.append(text, result.ptr);
}

}  // namespace

SampleClock sampleClockOf(const ADPara& para) {
    // The card is sent these values cut to the widths of its parameter packet.
    SampleClock clock;
    if (para.Frequency > 0)
        clock.divider = static_cast<std::uint64_t>(static_cast<std::int64_t>(kBaseClockHz) / para.Frequency);
    clock.scanLength = static_cast<std::uint32_t>(std::max(1, para.LastChannel - para.FirstChannel + 1));
    const bool groupMode = (para.ADMode & 1) != 0;
    const std::uint32_t loopsOfGroup = static_cast<std::uint32_t>(para.LoopsOfGroup) & 0xFFFF;
    if (groupMode && loopsOfGroup > 0) {
        clock.groupLength = clock.scanLength * loopsOfGroup;
        clock.pause = static_cast<std::uint32_t>(static_cast<std::int64_t>(para.GroupInterval) * kTicksPerMicrosecond);
    } else {
        clock.groupLength = clock.scanLength;
    }
    return clock;
}

ScanAssembler::ScanAssembler(int firstChannel, int lastChannel, std::uint64_t firstIndex)
    : first_(firstChannel),
      codes_(static_cast<std::size_t>(std::max(1, lastChannel - firstChannel + 1))),
      nextIndex_(firstIndex) {}

void ChannelStats::add(double value) noexcept {
    if (count_ == 0) {
        min_ = max_ = value;
    } else {
        min_ = std::min(min_, value);
        max_ = std::max(max_, value);
    }
    ++count_;
    sum_ += value;
    sumOfSquares_ += value * value;
}

double ChannelStats::mean() const noexcept { return count_ ? sum_ / static_cast<double>(count_) : 0.0; }

double ChannelStats::rms() const noexcept {
    return count_ ? std::sqrt(sumOfSquares_ / static_cast<double>(count_)) : 0.0;
}

CodeTexts::CodeTexts(Units units) : entries_(std::size_t{kCodeMask} + 1) {
    for (unsigned code = 0; code <= kCodeMask; ++code) {
        const auto at = static_cast<std::uint32_t>(chars_.size());
        appendNumber(chars_, units.value(code));
        entries_[code] = Entry{at, static_cast<std::uint32_t>(chars_.size() - at)};
    }
}

CsvWriter::CsvWriter(std::ostream& out, std::string name, int firstChannel, int lastChannel, Units units)
    : out_(out), name_(std::move(name)), texts_(units) {
    header_ = "time_s";
    for (int channel = firstChannel; channel <= lastChannel; ++channel)
        header_ += ",ch" + std::to_string(channel) + (units.codes ? "_code" : "_V");
    header_ += '\n';
}

void CsvWriter::write(double seconds, std::span<const unsigned> codes) {
    line_.clear();
    if (rows_ == 0) line_ = header_;
    appendNumber(line_, seconds);
    for (const unsigned code : codes) {
        line_ += ',';
        line_ += texts_.text(code);
    }
    line_ += '\n';
    out_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
    ++rows_;
}

void CsvWriter::close() {
    out_.flush();
    if (!out_) throw ToolError("cannot write " + name_ + " (disk full?)");
}

PlotCollector::PlotCollector(int firstChannel, int lastChannel, Units units, double spanSeconds,
                             double scanPeriod, bool unbounded)
    : span_(spanSeconds), unbounded_(unbounded) {
    raw_.firstChannel = firstChannel;
    raw_.lastChannel = lastChannel;
    raw_.units = units;
    raw_.channels.resize(static_cast<std::size_t>(std::max(1, lastChannel - firstChannel + 1)));
    // Twice as many scans as columns still draw as lines one can follow.
    const double scansInSpan = scanPeriod > 0 ? spanSeconds / scanPeriod : 0;
    if (scansInSpan > 2.0 * kColumns) {
        raw_.envelope = true;
        columnWidth_ = spanSeconds / static_cast<double>(kColumns);
    }
}

void PlotCollector::add(double seconds, std::span<const unsigned> codes) {
    if (!started_) {
        start_ = seconds;
        started_ = true;
    }
    if (!unbounded_ && span_ > 0 && seconds - start_ > span_) return;
    const std::size_t channels = std::min(codes.size(), raw_.channels.size());
    if (!raw_.envelope) {
        raw_.times.push_back(seconds);
        for (std::size_t i = 0; i < channels; ++i) raw_.channels[i].push_back(raw_.units.value(codes[i]));
        return;
    }
    const auto index = static_cast<std::size_t>((seconds - start_) / columnWidth_);
    while (columns_.size() <= index) {
        Column column;
        column.time = start_ + static_cast<double>(columns_.size()) * columnWidth_;
        columns_.push_back(std::move(column));
    }
    Column& column = columns_[index];
    for (std::size_t i = 0; i < channels; ++i) {
        const double value = raw_.units.value(codes[i]);
        if (column.min.size() < channels) {
            column.min.assign(channels, value);
            column.max.assign(channels, value);
        }
        column.min[i] = std::min(column.min[i], value);
        column.max[i] = std::max(column.max[i], value);
    }
}

PlotData PlotCollector::data() const {
    if (!raw_.envelope) return raw_;
    PlotData data = raw_;
    bool maximumFirst = false;
    for (const Column& column : columns_) {
        if (column.min.empty()) continue;  // a group pause: no sample in this column
        for (const auto* row : maximumFirst ? std::array{&column.max, &column.min}
                                            : std::array{&column.min, &column.max}) {
            data.times.push_back(column.time);
            for (std::size_t i = 0; i < data.channels.size(); ++i)
                data.channels[i].push_back(i < row->size() ? (*row)[i] : 0.0);
        }
        maximumFirst = !maximumFirst;
    }
    return data;
}

}  // namespace tqx::tool
