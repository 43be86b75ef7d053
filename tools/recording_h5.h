// An HDF5 recording (sim/recording_format.h, docs/recordings.md) written
// while the acquisition runs: the scans are collected in memory and appended
// to the file about once a second (or when a chunk is full), and each append
// is flushed in HDF5's single-writer/multiple-reader mode, so that a reader
// can follow the file as it grows and a writer killed at any moment leaves a
// file that holds everything up to its last flush.
//
// The file says it ended early until finish() has closed it and written how
// the run ended; a full disk ends the recording before HDF5 runs out of room
// (RecordingFull), leaving a file that still closes properly.
//
// Builds without HDF5 (Windows) have the same class, whose constructor
// throws a ToolError saying so.
//
// Thread safety: a RecordingWriter belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tools/errors.h"

namespace tqx::tool {

// Whether this build writes .h5 files.
bool recordingsAvailable() noexcept;

// What the file says about the run, known at its start.
struct RecordingInfo {
    std::vector<int> channels;
    double sampleRateHz = 0;
    std::int64_t divider = 0;
    double firstScanTimeS = 0;
    std::int64_t firstScanWord = 0;
    bool groupMode = false;
    std::int64_t scansPerGroup = 0;
    double groupPauseS = 0;
    std::int64_t inputRangeCode = 0;
    double scaleFactor = 0;  // volts per code
    double addOffset = 0;    // volts at code 0
    std::string startTimeUtc;
    std::string trigger;  // "none", "rising", "falling", or the mode in words
    std::int64_t triggerMode = 0, triggerDirection = 0, triggerLevelMv = 0, triggerChannel = 0;
    std::int64_t triggerScanIndex = 0;  // written only with a trigger
    std::int64_t logicalId = 0, physicalId = 0, firmware = -1;
    std::string libraryVersion, toolVersion;
    std::string storedRecord, acquisitionRecord;  // NAME=VALUE lines
    std::int64_t scansRequested = 0;
};

// How the run ended, written into the file by finish().
struct RecordingEnd {
    bool endedEarly = false;
    std::string reason;          // "complete", "stopped by Ctrl-C", ...
    int overrun = -1;            // 1, 0, -1 unknown
    std::int64_t firstGapScan = -1;
};

// An append could not be written (HDF5 failed): the recording ends, and
// the file is left as it was at its last flush, as a killed writer leaves
// it (closing it would write metadata that points past what the disk took).
// Thrown by append(); finish() then leaves the file alone.
class RecordingFailed : public ToolError {
public:
    using ToolError::ToolError;
};

// The disk filled up: the recording ended before HDF5 ran out of room.
class RecordingFull : public RecordingFailed {
public:
    using RecordingFailed::RecordingFailed;
};

class RecordingWriter {
public:
    // Creates the file at `path` (`shownAs` names it in messages). Throws a
    // ToolError.
    RecordingWriter(const std::string& path, const std::string& shownAs, const RecordingInfo& info);
    ~RecordingWriter();
    RecordingWriter(const RecordingWriter&) = delete;
    RecordingWriter& operator=(const RecordingWriter&) = delete;

    // One scan, a code per channel. Throws RecordingFull or RecordingFailed.
    void append(std::span<const unsigned> codes);
    // Scans appended so far, and those already flushed to the file.
    std::uint64_t scans() const noexcept;
    std::uint64_t scansFlushed() const noexcept;
    // True once data is in the file (the first flush happened).
    bool hasFlushedData() const noexcept { return scansFlushed() > 0; }

    // The file was renamed (on POSIX an open file may be): finish() opens it
    // there once more.
    void movedTo(const std::string& path);

    // Writes what is left, closes the file and records how the run ended
    // (after a RecordingFailed other than RecordingFull: nothing).
    // Throws a ToolError when the file could not be completed (it then still
    // holds what was flushed before).
    void finish(const RecordingEnd& end);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tqx::tool
