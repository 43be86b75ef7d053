// What `tqx5903 acquire --out run.h5` puts into a recording besides the
// codes: the run's description, gathered from the card and the parameters
// before the start, and the place of the first gap in the stream.
//
// Thread safety: as the acquisition's consumer, one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "TQX5903.h"
#include "tools/recording_h5.h"
#include "tools/scans.h"

namespace tqx::tool {

// The record as NAME=VALUE lines, as `tqx5903 settings load` prints it.
std::string parameterRecordText(const ADPara& para);

// The current time of the system clock (the one the library's error log
// reads), as ISO 8601 in UTC with microseconds: "2027-01-04T01:22:02.123456Z".
std::string utcNow();

struct RunDescription {
    TQX5903_HANDLE card = TQX5903_INVALID_HANDLE;
    std::int32_t logicalId = 0, physicalId = 0;
    ADPara stored{};  // what the card had stored
    ADPara para{};    // what is acquired
    std::int32_t triggerLevelMv = 0;
    std::uint64_t firstScanWord = 0;  // stream index of the first whole scan
    std::uint64_t scansRequested = 0;
};

// Asks the card for its firmware and the library for its version (a failure
// there leaves them unknown: they describe the file, they do not stop it).
RecordingInfo describeRecording(const RunDescription& run, const SampleClock& clock);

// Finds the first scan that does not follow its predecessor in the stream
// (the card dropped words between them).
class GapFinder {
public:
    explicit GapFinder(int channels) : channels_(static_cast<std::uint64_t>(channels)) {}
    void scan(std::uint64_t scanIndex, std::uint64_t firstWordIndex) {
        if (expected_ && firstWordIndex != *expected_ && firstGap_ < 0) firstGap_ = static_cast<std::int64_t>(scanIndex);
        expected_ = firstWordIndex + channels_;
    }
    // The scan index after the first gap, or -1.
    std::int64_t firstGap() const noexcept { return firstGap_; }

private:
    std::uint64_t channels_;
    std::optional<std::uint64_t> expected_;
    std::int64_t firstGap_ = -1;
};

}  // namespace tqx::tool
