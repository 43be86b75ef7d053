#include "tools/scans.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "tools/cli.h"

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

SampleClock::SampleClock(const ADPara& para) {
    // The card is sent these values cut to the widths of its parameter packet.
    if (para.Frequency > 0) divider_ = static_cast<std::int64_t>(kBaseClockHz) / para.Frequency;
    channels_ = std::max(1, para.LastChannel - para.FirstChannel + 1);
    groupMode_ = (para.ADMode & 1) != 0;
    loopsOfGroup_ = para.LoopsOfGroup & 0xFFFF;
    groupTicks_ = static_cast<std::uint32_t>(static_cast<std::int64_t>(para.GroupInterval) * kTicksPerMicrosecond);
}

double SampleClock::timeOfWord(std::uint64_t index) const noexcept {
    double ticks = static_cast<double>(index) * static_cast<double>(divider_);
    if (groupMode_ && loopsOfGroup_ > 0) {
        const std::uint64_t group = index / static_cast<std::uint64_t>(channels_) /
                                    static_cast<std::uint64_t>(loopsOfGroup_);
        ticks += static_cast<double>(group) * static_cast<double>(groupTicks_);
    }
    return ticks / kBaseClockHz;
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

CsvWriter::CsvWriter(const std::string& path, int firstChannel, int lastChannel, Units units)
    : path_(path), out_(path, std::ios::binary | std::ios::trunc), units_(units) {
    if (!out_) throw ToolError("cannot create " + path);
    std::string header = "time_s";
    for (int channel = firstChannel; channel <= lastChannel; ++channel)
        header += ",ch" + std::to_string(channel) + (units.codes ? "_code" : "_V");
    out_ << header << '\n';
}

void CsvWriter::write(double seconds, std::span<const unsigned> codes) {
    line_.clear();
    appendNumber(line_, seconds);
    for (const unsigned code : codes) {
        line_ += ',';
        appendNumber(line_, units_.value(code));
    }
    line_ += '\n';
    out_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
    ++rows_;
}

void CsvWriter::close() {
    out_.flush();
    const bool written = static_cast<bool>(out_);
    out_.close();
    if (!written || !out_) throw ToolError("cannot write " + path_ + " (disk full?)");
}

PlotCollector::PlotCollector(int firstChannel, int lastChannel, Units units, double spanSeconds)
    : span_(spanSeconds) {
    data_.firstChannel = firstChannel;
    data_.lastChannel = lastChannel;
    data_.units = units;
    data_.channels.resize(static_cast<std::size_t>(std::max(1, lastChannel - firstChannel + 1)));
}

void PlotCollector::add(double seconds, std::span<const unsigned> codes) {
    if (span_ > 0 && !data_.times.empty() && seconds - data_.times.front() > span_) return;
    data_.times.push_back(seconds);
    for (std::size_t i = 0; i < codes.size() && i < data_.channels.size(); ++i)
        data_.channels[i].push_back(data_.units.value(codes[i]));
}

}  // namespace tqx::tool
