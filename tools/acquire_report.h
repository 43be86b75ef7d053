// What tqx5903 acquire tells the user: notes before the start and the
// summary at the end.
#pragma once

#include <optional>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "TQX5903.h"
#include "tools/acquisition.h"
#include "tools/scans.h"

namespace tqx::tool {

// "channel 3", "channels 0-7".
std::string channelRange(int first, int last);

// "1 word", "2 words".
std::string count(std::uint64_t n, const char* noun);

// The card makes 40 MHz / divider samples per second for a whole-number
// divider; a rate that is not of that form is said at the start, with the
// two nearest the card makes.
// On a virtual card: says when the scan rate is below twice the frequency
// of a test sine among the channels (it would alias, to zero at worst).
void noteAliasedTestSines(const ADPara& para, const SampleClock& clock);

void noteUnattainableRate(const ADPara& para, const SampleClock& clock, std::optional<double> requestedRate);

// Says what the start waits for when that takes long enough to notice: the
// library reads and discards the card's first 512 samples, and a trigger
// first has to come.
void noteStartupWait(const ADPara& para, const SampleClock& clock, bool trigger, std::int32_t levelMv);

// Which card was read, and how.
struct AcquiredCard {
    std::int32_t logicalId = 0;
    std::int32_t physicalId = 0;
    std::int32_t triggerLevelMv = 0;
};

// What came in: the scans assembled, the words outside them, the statistics.
struct AcquiredScans {
    std::uint64_t scans = 0;
    std::uint64_t skipped = 0;
    const std::vector<ChannelStats>& stats;
};

void printSummary(std::FILE* to, const ADPara& para, const SampleClock& clock, const AcquisitionResult& result,
                  const AcquiredScans& scans, Units units, const AcquiredCard& card);

}  // namespace tqx::tool
