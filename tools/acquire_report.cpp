// tqx5903 acquire's notes and summary.
#include "tools/acquire_report.h"

#include <cmath>
#include <cstring>

#include "sim/card_model.h"
#include "tools/acquire_options.h"
#include "tools/arguments.h"
#include "tools/host.h"

namespace tqx::tool {
namespace {

// Ten significant digits keep neighbouring divider rates apart: 40,000,000 / 3 prints as
// 13333333.33, while a whole rate such as 40000000 prints without a point or an exponent.
std::string formatRate(double rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", rate);
    return text;
}

}  // namespace

std::string channelRange(int first, int last) {
    return first == last ? "channel " + std::to_string(first)
                         : "channels " + std::to_string(first) + "-" + std::to_string(last);
}

// The plural is formed by adding "s" to the end of `noun`, so it has to be one that takes it:
// "whole scan" gives "0 whole scans", "1 whole scan", "2 whole scans".
std::string count(std::uint64_t n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// The comparison is made in the terms the user gave. With `requestedRate` it is scans per second
// of one channel; without it, para.Frequency, which counts the samples of all channels together.
// Nothing is printed when the clock meets the request.
void noteUnattainableRate(const ADPara& para, const SampleClock& clock, std::optional<double> requestedRate) {
    const double actual = sampleRate(clock);
    // Both ends of the channel range are scanned, so channels 0 to 7 make 8.
    const int channels = para.LastChannel - para.FirstChannel + 1;
    if (requestedRate) {
        // --rate: scans per second of each channel, to the nearest divider.
        const double perChannel = actual / channels;
        // The tolerance is relative, because dividing by the channel count may leave a rounding
        // error in the last bits. A real miss is far larger: 3 channels on divider 13333 give
        // 1000.025 scans/s for a requested 1000, reported as +0.0025 %.
        if (std::fabs(perChannel - *requestedRate) <= 1e-9 * *requestedRate) return;
        const double percent = (perChannel - *requestedRate) * 100.0 / *requestedRate;
        std::fprintf(stderr,
                     "tqx5903 acquire: the card cannot scan at %s scans/s per channel (--rate):\n"
                     "it divides its 40 MHz clock by a whole number, so this runs at\n"
                     "%s scans/s per channel (%s %%)\n",
                     formatNumber(*requestedRate).c_str(), formatNumber(perChannel).c_str(),
                     ((percent > 0 ? "+" : "") + formatNumber(percent, 3)).c_str());
        return;
    }
    // An exact comparison is enough here: Frequency is a whole number that a double holds exactly,
    // and no division by the channel count comes in between.
    if (actual == static_cast<double>(para.Frequency)) return;
    // Integer division rounds down, so `divider` + 1 always gives a rate below Frequency, which
    // must not be 0. For 30,000 the quotient is 1333, and 40,000,000 / 1334 gives the lower rate
    // in the message, 29985.0075.
    const auto divider = static_cast<std::int64_t>(kBaseClockHz) / para.Frequency;
    const double percent = (actual - para.Frequency) * 100.0 / para.Frequency;
    std::fprintf(stderr,
                 "tqx5903 acquire: the card cannot sample at %d samples/s (%s): it divides its 40 MHz "
                 "clock by a whole number, so this runs at %s samples/s (%+.3g %%); the nearest rates it "
                 "makes are %s and %s\n",
                 para.Frequency, "--frequency or the stored Frequency", formatRate(actual).c_str(),
                 percent, formatRate(kBaseClockHz / static_cast<double>(divider + 1)).c_str(),
                 formatRate(actual).c_str());
}

void noteAliasedTestSines(const ADPara& para, const SampleClock& clock) {
    const int channels = para.LastChannel - para.FirstChannel + 1;
    // An empty channel range would make the division below one by zero or by a negative count.
    if (channels < 1) return;
    const double scanRate = sampleRate(clock) / channels;
    // `fastest` stays 0 when no channel in the range has a sine, which ends the check below. On a
    // tie the lowest channel is named, since only a higher frequency replaces it.
    int fastest = 0, channel = 0;
    for (int c = para.FirstChannel; c <= para.LastChannel; ++c)
        if (sim::testSineHz(c) > fastest) fastest = sim::testSineHz(c), channel = c;
    // A scan rate of exactly twice the frequency passes without a note. With 16 channels at 40,000
    // samples/s each gets 2500 scans/s, which is too few for a sine of 2000 Hz, as that needs
    // 4000.
    if (fastest == 0 || scanRate >= 2.0 * fastest) return;
    std::fprintf(stderr,
                 "tqx5903 acquire: the virtual card's ch%d carries a %d Hz sine; %s scans/s\n"
                 "per channel is below twice that, so it aliases (give --rate above %d to\n"
                 "see it)\n",
                 channel, fastest, formatNumber(scanRate).c_str(), 2 * fastest);
}

void noteStartupWait(const ADPara& para, const SampleClock& clock, bool trigger, std::int32_t levelMv) {
    // The discarded words are counted over all channels, so the total sample rate applies and not
    // the scan rate: 512 words at 50 samples/s take 10.24 s.
    const double seconds = static_cast<double>(kWordsDiscardedAtStart) / sampleRate(clock);
    const std::string samples = "the card's first " + std::to_string(kWordsDiscardedAtStart) + " samples";
    // With a trigger the note is printed at any rate, because the time until the crossing cannot
    // be computed. Without one it appears only from 1 s on, which means at 512 samples/s or
    // slower.
    if (trigger) {
        std::fprintf(stderr,
                     "waiting for the trigger (ch%d %s through %d mV, within the card's 1 s read\n"
                     "timeout), then for %s:\nabout %s s at %s samples/s (Ctrl-C stops)\n",
                     para.FirstChannel, para.TriggerDir == kTriggerFalling ? "falling" : "rising", levelMv,
                     samples.c_str(), formatNumber(seconds, 3).c_str(), formatRate(sampleRate(clock)).c_str());
    } else if (seconds >= 1.0) {
        std::fprintf(stderr, "waiting for %s: about %s s at %s samples/s\n(Ctrl-C stops)\n", samples.c_str(),
                     formatNumber(seconds, 3).c_str(), formatRate(sampleRate(clock)).c_str());
    }
    // Gets the note out at once even where stderr has been given a buffer.
    std::fflush(stderr);
}

// Writes to `to` and leaves it open. `acquired` only refers to the statistics, so their vector
// must outlive this call.
void printSummary(std::FILE* to, const ADPara& para, const SampleClock& clock, const AcquisitionResult& result,
                  const AcquiredScans& acquired, Units units, const AcquiredCard& card) {
    const std::int32_t logicalId = card.logicalId, physicalId = card.physicalId;
    const std::int32_t triggerLevelMv = card.triggerLevelMv;
    const std::uint64_t scans = acquired.scans, skipped = acquired.skipped;
    const std::vector<ChannelStats>& stats = acquired.stats;
    const int channels = para.LastChannel - para.FirstChannel + 1;
    const double rate = sampleRate(clock);
    {
        // The two halves are built first so that their length can be measured. "card 0 (physical
        // ID 0), channels 0-7," has 37 characters and "40000 samples/s (5000 scans/s per channel)"
        // has 42; with the space that makes 80, which just fits.
        const std::string which = "card " + std::to_string(logicalId) + " (physical ID " + std::to_string(physicalId) +
                                 "), " + channelRange(para.FirstChannel, para.LastChannel) + ",";
        const std::string rates =
            formatNumber(rate) + " samples/s (" + formatNumber(rate / channels) + " scans/s per channel)";
        // On one line where it fits a terminal of 80 columns.
        const bool fits = which.size() + 1 + rates.size() <= 80;
        std::fprintf(to, "%s%s%s\n", which.c_str(), fits ? " " : "\n  ", rates.c_str());
    }
    // Words are used only for a mode and direction known here. Any other mode that is not 0 is
    // shown with its raw numbers, so an unusual record can still be recognised.
    if (para.TriggerMode == kTriggerOnLevel && (para.TriggerDir == kTriggerRising || para.TriggerDir == kTriggerFalling))
        std::fprintf(to, "trigger: ch%d %s through %d mV; time 0 is the crossing\n", para.FirstChannel,
                     para.TriggerDir == kTriggerRising ? "rising" : "falling", triggerLevelMv);
    else if (para.TriggerMode != 0)
        std::fprintf(to, "trigger: mode %d, direction %d at %d mV on ch%d\n", para.TriggerMode, para.TriggerDir,
                     triggerLevelMv, para.FirstChannel);
    // runAcquisition throws when the start fails, so a result that is not started means an
    // interrupted start. No status was read and no word handed on, so the lines below would have
    // nothing to report.
    if (!result.started) {
        std::fprintf(to, "stopped by %s while waiting for the start; nothing was read\n", host::interruptName());
        return;
    }
    // One scan takes as many sample periods as there are channels: 1000 scans of 8 channels at
    // 40,000 samples/s last 0.2 s. The time covers whole scans only, while wordsRead also counts
    // the words outside them. The parenthesis stays open for the optional part that follows.
    std::fprintf(to, "words read: %llu (%s, %s s", static_cast<unsigned long long>(result.wordsRead),
                 count(scans, "whole scan").c_str(), formatNumber(static_cast<double>(scans) * channels / rate, 6).c_str());
    if (skipped > 0) std::fprintf(to, "; %s outside whole scans", count(skipped, "word").c_str());
    std::fprintf(to, ")\n");
    // Tested first because `overrun` keeps its default of false when the status read fails, and
    // would otherwise be reported as "no".
    if (result.statusFailure) std::fprintf(to, "overrun: unknown (the status block could not be read)\n");
    else if (result.overrun)
        std::fprintf(to, "overrun: yes, the card dropped samples; times after the first gap run early\n");
    else std::fprintf(to, "overrun: no\n");
    if (result.interrupted) std::fprintf(to, "stopped by %s; the data read until then is kept\n", host::interruptName());
    const char* unit = units.name();
    std::fprintf(to, "%-8s %12s %12s %12s %12s  (%s)\n", "channel", "min", "max", "mean", "rms", unit);
    // Codes are whole numbers; a value that rounds to zero is 0, never -0.
    const char* format = units.codes ? "ch%-6d %12.0f %12.0f %12.3f %12.3f\n" : "ch%-6d %12.4f %12.4f %12.4f %12.4f\n";
    // Half a unit of the last decimal printed, 3 places for codes and 4 otherwise. Without it a
    // mean of -0.00004 would print as -0.0000.
    const double shown = units.codes ? 0.0005 : 0.00005;
    const auto plain = [shown](double v) { return std::fabs(v) < shown ? 0.0 : v; };
    // The channel number comes from the position alone, so `stats` has to start at FirstChannel
    // and follow the scan order.
    for (std::size_t i = 0; i < stats.size(); ++i)
        std::fprintf(to, format, para.FirstChannel + static_cast<int>(i), plain(stats[i].min()), plain(stats[i].max()),
                     plain(stats[i].mean()), plain(stats[i].rms()));
}

}  // namespace tqx::tool
