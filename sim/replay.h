// A recording that a virtual card plays on its inputs: an HDF5 recording of
// `tqx5903 acquire --out run.h5` (sim/recording_format.h) or a CSV file of
// `tqx5903 acquire --out run.csv` (in volts or, with --codes, in codes).
//
// The card's clock runs on; at tick t of an acquisition (40 MHz ticks from
// its start) each replayed input holds the code of recorded scan
// floor(t / P), P being the recording's scan period in ticks: a sample and
// hold, as the recording's own converter held each value until its next
// scan. Holding rather than interpolating plays back exactly the codes
// that were recorded (a glitch stays one scan wide and as high as it was),
// and a card acquiring at the recording's own rate reads them one for one,
// in order. After the last scan the recording starts again, or, played
// once, every input holds its last code.
//
// A recording is read whole when the card is set up, so that nothing waits
// for a disk while samples are due; one that cannot be replayed (unreadable,
// corrupted, channels or rate out of reach) is refused then, with the
// reason.
//
// Thread safety: a Replay is immutable once loaded and may be shared.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tqx::sim {

class Replay {
public:
    // The most codes a replay holds in memory (1 GiB).
    static constexpr std::uint64_t kMaxCodes = std::uint64_t{1} << 29;

    // Loads `path` (.h5 or .csv by its name; other names are tried as
    // HDF5). `firstInput`: the card input that plays the recording's first
    // channel, the others following it; -1 plays each channel on the input
    // of its own number. Null with the reason in `error`.
    static std::shared_ptr<const Replay> load(const std::string& path, int firstInput, bool once, std::string& error);

    struct Recording;
    // A recording already read (the file readers' result): the same checks
    // of its channels and rate as load() makes.
    static std::shared_ptr<const Replay> fromRecording(Recording recording, int firstInput, bool once,
                                                       std::string& error);

    // The code input `channel` holds at `tick`, when the recording plays on it.
    std::optional<std::uint16_t> code(int channel, std::uint64_t tick) const noexcept {
        const int column = columnOf_[static_cast<std::size_t>(channel) & 0x0F];
        if (column < 0) return std::nullopt;
        std::uint64_t scan = tick / periodTicks_;
        if (scan >= scans_) scan = once_ ? scans_ - 1 : scan % scans_;
        return codes_[scan * columns_ + static_cast<std::uint64_t>(column)];
    }
    bool plays(int channel) const noexcept { return columnOf_[static_cast<std::size_t>(channel) & 0x0F] >= 0; }

    // What was read, for messages and tests.
    std::uint64_t scans() const noexcept { return scans_; }
    std::uint64_t periodTicks() const noexcept { return periodTicks_; }

    // The pieces a reader fills in (the file formats' own loaders).
    struct Recording {
        std::vector<int> channels;        // as recorded
        std::vector<std::uint16_t> codes;  // scan after scan
        double scanRateHz = 0;
        std::optional<std::uint64_t> periodTicks;  // exact, when the file gives it
    };

private:
    std::array<int, 16> columnOf_{};
    std::vector<std::uint16_t> codes_;
    std::uint64_t columns_ = 1;
    std::uint64_t scans_ = 0;
    std::uint64_t periodTicks_ = 1;
    bool once_ = false;
};

// The file formats. Each returns false with the reason in `error`.
bool readRecordingH5(const std::string& path, Replay::Recording& recording, std::string& error);
bool readRecordingCsv(const std::string& path, Replay::Recording& recording, std::string& error);
// The text of a CSV file of tqx5903 acquire.
bool parseRecordingCsv(std::string_view text, Replay::Recording& recording, std::string& error);

}  // namespace tqx::sim
