/*
 * Turns a recorded run into an immutable Replay the virtual card can play: codes, scan period in
 * clock ticks, and a table from card input to recorded column. Replay::load picks a reader by file
 * name; the CSV reader checks the text cell by cell and fills a Recording with channels, codes
 * scan by scan, and a scan rate. fromRecording then applies the card's own limits, whichever
 * reader filled the Recording. Failure at any step puts a reason into `error`, worded to follow
 * the file's name, and yields no Replay.
 */
#include "sim/replay.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string_view>
#include <utility>

namespace tqx::sim {
namespace {

constexpr double kBaseClockHz = 40'000'000.0;
constexpr int kInputs = 16;
constexpr unsigned kMaxCode = 4095;
// The tool's CSV volts: (code - 2048) x 10/2048 V.
constexpr double kCodesPerVolt = 2048.0 / 10.0;
constexpr double kMidScale = 2048.0;

bool endsWith(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    // Compares from the back, so the length check above must come first or the walk would run past
    // the start of text. The casts matter: tolower is undefined for negative char values.
    return std::equal(suffix.rbegin(), suffix.rend(), text.rbegin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

bool parseDouble(std::string_view text, double& value) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole cell must be consumed, so "1.5x" fails, and so do "inf" and "nan", which
    // from_chars accepts. from_chars skips no blanks itself, hence the trimming above.
    return result.ec == std::errc() && result.ptr == text.data() + text.size() && std::isfinite(value);
}

// "ch8_V" or "ch8_code": the channel, and whether the values are volts.
bool parseColumn(std::string_view name, int& channel, bool& volts) {
    if (!name.empty() && name.back() == '\r') name.remove_suffix(1);
    if (name.substr(0, 2) != "ch") return false;
    name.remove_prefix(2);
    const auto underscore = name.find('_');
    if (underscore == std::string_view::npos) return false;
    const std::string_view unit = name.substr(underscore + 1);
    if (unit == "V") volts = true;
    else if (unit == "code") volts = false;
    else return false;
    const auto number = name.substr(0, underscore);
    // A negative number parses here; the range of inputs is checked in fromRecording, and only if
    // the recorded channel numbers are used.
    const auto result = std::from_chars(number.data(), number.data() + number.size(), channel);
    return result.ec == std::errc() && result.ptr == number.data() + number.size();
}

}  // namespace

bool readRecordingCsv(const std::string& path, Replay::Recording& recording, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open it";
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parseRecordingCsv(text, recording, error);
}

// Appends to `recording`, so the caller passes an empty one; after a failure it may be partly
// filled and must not be used.
bool parseRecordingCsv(std::string_view text, Replay::Recording& recording, std::string& error) {
    std::string_view rest = text;
    auto nextLine = [&](std::string_view& line) {
        if (rest.empty()) return false;
        // Without a final newline, the remaining text still counts as a line; a newline at the
        // very end adds no empty one.
        const auto end = rest.find('\n');
        line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        return true;
    };
    std::string_view line;
    if (!nextLine(line) || line.substr(0, 7) != "time_s,") {
        error = "it is not a CSV file of tqx5903 acquire (its first line is not time_s,ch..._V or ch..._code)";
        return false;
    }
    line.remove_prefix(7);
    std::optional<bool> volts;
    // Runs at least once, and an empty name fails parseColumn, so past this loop there is at least
    // one channel and `volts` has a value. All columns must share one unit.
    for (std::size_t from = 0; from <= line.size();) {
        // With no further comma, find gives npos and min turns it into the end of the line; from =
        // comma + 1 then exceeds the size and ends the loop.
        const auto comma = std::min(line.find(',', from), line.size());
        int channel = -1;
        bool inVolts = false;
        if (!parseColumn(line.substr(from, comma - from), channel, inVolts) || (volts && *volts != inVolts)) {
            error = "column '" + std::string(line.substr(from, comma - from)) + "' is not a channel's (chN_V or chN_code)";
            return false;
        }
        volts = inVolts;
        recording.channels.push_back(channel);
        from = comma + 1;
    }
    const std::size_t columns = recording.channels.size();
    std::vector<double> times;
    std::uint64_t row = 1;
    while (nextLine(line)) {
        ++row;
        if (line.empty() || line == "\r") continue;
        std::size_t from = 0;
        std::size_t cells = 0;
        for (; from <= line.size(); ++cells) {
            const auto comma = std::min(line.find(',', from), line.size());
            // Surplus cells are counted but not parsed or stored, so the message below can give
            // the line's real number of values.
            if (cells > columns) {
                from = comma + 1;
                continue;
            }
            double value = 0;
            if (!parseDouble(line.substr(from, comma - from), value)) {
                error = "line " + std::to_string(row) + " holds '" + std::string(line.substr(from, comma - from)) +
                        "', not a number";
                return false;
            }
            if (cells == 0) {
                times.push_back(value);
            } else {
                // For example, 5 V gives 5 x 204.8 + 2048 = 3072. 10 V gives 4096, one above the
                // highest code, and is refused.
                const double code = *volts ? value * kCodesPerVolt + kMidScale : value;
                const double rounded = std::round(code);
                // The small tolerance absorbs floating-point error in the conversion while
                // refusing values that lie between two codes.
                if (rounded < 0 || rounded > kMaxCode || std::abs(code - rounded) > 1e-6) {
                    error = "line " + std::to_string(row) + " holds " + std::string(line.substr(from, comma - from)) +
                            (*volts ? " V, which is not the voltage of a 12-bit code" : ", which is not a 12-bit code");
                    return false;
                }
                if (recording.codes.size() >= Replay::kMaxCodes) {
                    error = "it holds more than " + std::to_string(Replay::kMaxCodes) + " codes";
                    return false;
                }
                recording.codes.push_back(static_cast<std::uint16_t>(rounded));
            }
            from = comma + 1;
        }
        if (cells != columns + 1) {
            error = "line " + std::to_string(row) + " has " + std::to_string(cells) + " values, not " +
                    std::to_string(columns + 1);
            return false;
        }
    }
    if (times.size() < 2) {
        error = "it needs at least two scans to give its rate";
        return false;
    }
    // Evenly spaced scans are all a replay can play: a CSV of group mode, or
    // of a run whose card dropped samples, has none.
    const double period = (times.back() - times.front()) / static_cast<double>(times.size() - 1);
    // Each time is held against an even grid from first to last scan, so small errors cannot add
    // up unnoticed. Times 0, 1, 3 give a period of 1.5, and the second scan is 0.5 s off. The
    // tolerance is a quarter clock tick (6.25 ns) plus a share that grows with the time itself.
    // Equal or falling end times fail through the period.
    for (std::size_t i = 0; i < times.size(); ++i) {
        const double expected = times.front() + static_cast<double>(i) * period;
        if (!(period > 0) || std::abs(times[i] - expected) > 0.25 / kBaseClockHz + 1e-9 * std::abs(expected)) {
            error = "its scans are not evenly spaced in time (line " + std::to_string(i + 2) + ")";
            return false;
        }
    }
    recording.scanRateHz = 1.0 / period;
    return true;
}

std::shared_ptr<const Replay> Replay::load(const std::string& path, int firstInput, bool once, std::string& error) {
    Recording recording;
    const bool read = endsWith(path, ".csv") ? readRecordingCsv(path, recording, error)
                                             : readRecordingH5(path, recording, error);
    if (!read) return nullptr;
    return fromRecording(std::move(recording), firstInput, once, error);
}

std::shared_ptr<const Replay> Replay::fromRecording(Recording recording, int firstInput, bool once,
                                                    std::string& error) {
    const std::size_t columns = recording.channels.size();
    // Only whole scans pass, which makes the division into scans_ below exact.
    if (columns == 0 || recording.codes.empty() || recording.codes.size() % columns != 0) {
        error = "it holds no scans";
        return nullptr;
    }
    auto replay = std::make_shared<Replay>();
    // -1 marks an input the recording has no column for; the loop also relies on it to detect an
    // input used twice.
    replay->columnOf_.fill(-1);
    for (std::size_t k = 0; k < columns; ++k) {
        // A firstInput of 0 or more ignores the recorded channel numbers and places the columns
        // side by side: with 14, three columns would need input 16 and are refused. A negative one
        // keeps the recorded inputs.
        const int input = firstInput >= 0 ? firstInput + static_cast<int>(k) : recording.channels[k];
        if (input < 0 || input >= kInputs) {
            error = firstInput >= 0 ? "its " + std::to_string(columns) + " channels do not fit on inputs " +
                                          std::to_string(firstInput) + " to 15"
                                    : "it holds channel " + std::to_string(input) + ", and the card has inputs 0 to 15";
            return nullptr;
        }
        if (replay->columnOf_[static_cast<std::size_t>(input)] >= 0) {
            error = "it holds channel " + std::to_string(input) + " twice";
            return nullptr;
        }
        replay->columnOf_[static_cast<std::size_t>(input)] = static_cast<int>(k);
    }
    std::uint64_t period = 0;
    // An exact tick count takes precedence over the rate, which has to be rounded: 100,000 scans/s
    // gives 400 ticks.
    if (recording.periodTicks) {
        period = *recording.periodTicks;
    } else if (std::isfinite(recording.scanRateHz) && recording.scanRateHz > 0) {
        const double ticks = std::round(kBaseClockHz / recording.scanRateHz);
        // The bound keeps the cast within range; a slower rate leaves the period at 0, which is
        // refused below.
        if (ticks < 1e15) period = static_cast<std::uint64_t>(ticks);
    }
    if (period < 1) {
        error = "its scan rate (" + std::to_string(recording.scanRateHz) +
                " scans/s) is not one the card's 40 MHz clock can play (at most 40,000,000)";
        return nullptr;
    }
    replay->columns_ = columns;
    // Must come before the move below, which takes the codes away.
    replay->scans_ = recording.codes.size() / columns;
    replay->codes_ = std::move(recording.codes);
    replay->periodTicks_ = period;
    replay->once_ = once;
    return replay;
}

}  // namespace tqx::sim
