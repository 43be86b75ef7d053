// The options of tqx5903 acquire: its usage text, reading them from the
// command line, and what they change in the card's stored parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "TQX5903.h"
#include "tools/card_choice.h"

namespace tqx::tool {

extern const std::string_view kAcquireUsage;

inline constexpr int kTriggerOnLevel = 1;  // TriggerMode: start when the first channel crosses the level
inline constexpr int kTriggerRising = 0;   // TriggerDir codes
inline constexpr int kTriggerFalling = 1;

struct AcquireOptions {
    CardChoice card;
    std::optional<std::pair<int, int>> channels;
    std::optional<double> rate;             // --rate: scans per second (per channel)
    std::optional<std::int32_t> frequency;  // --frequency: samples per second over all channels
    std::optional<std::int64_t> samples;
    std::optional<double> seconds;
    std::optional<int> triggerDir;  // -1 switches the trigger off
    std::optional<std::int32_t> triggerLevelMv;
    std::string out;
    bool rawOut = false;
    bool recordingOut = false;  // an HDF5 recording
    bool toStdout = false;  // --out -: the CSV on standard output
    bool codes = false;
    std::string plot;
    std::optional<double> plotSpan;
};

// Takes every option of the subcommand out of `args`; throws a UsageError
// for one that is malformed, and for anything left over.
AcquireOptions parseAcquireOptions(ArgList& args);

// The Frequency field whose clock divider comes nearest `rate` scans per
// second of `channels` channels; throws a UsageError above the card's total.
std::int32_t frequencyFor(double rate, int channels);

// The card's stored parameters with what the options name changed.
void applyAcquireOptions(const AcquireOptions& options, ADPara& para);

}  // namespace tqx::tool
