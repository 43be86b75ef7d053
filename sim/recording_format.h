// The names of an HDF5 recording of the TQX5903 tools: what `tqx5903 acquire
// --out run.h5` (and the Python package) write and what the virtual card's
// replay reads. docs/recordings.md describes the layout for readers in any
// language; these constants are that page's names, written once.
//
// Layout (format version 1):
//   /codes            uint16 (scans, channels): the 12-bit codes, chunked,
//                     deflate with shuffle, appended while the run goes on;
//                     attributes scale_factor, add_offset, units (volts =
//                     code * scale_factor + add_offset).
//   / (root)          the attributes below: what was recorded, how, from
//                     which card, and how the run ended.
#pragma once

#include <cstdint>

namespace tqx::recording {

inline constexpr std::int64_t kFormatVersion = 1;
inline constexpr const char* kFormatName = "TQX5903 recording";

inline constexpr const char* kCodesDataset = "/codes";

// Root attributes.
namespace attr {
inline constexpr const char* kFormat = "format";                  // kFormatName
inline constexpr const char* kFormatVersion = "format_version";   // int64
inline constexpr const char* kChannels = "channels";              // int32[channels]
inline constexpr const char* kSampleRate = "sample_rate_hz";      // float64: all channels
inline constexpr const char* kScanRate = "scan_rate_hz";          // float64: per channel
inline constexpr const char* kDivider = "sample_clock_divider";   // int64: 40 MHz / divider
inline constexpr const char* kBaseClock = "base_clock_hz";        // float64: 40e6
inline constexpr const char* kFirstScanTime = "first_scan_time_s";  // float64: time of scan 0
inline constexpr const char* kFirstScanWord = "first_scan_word";  // int64: its word in the stream
inline constexpr const char* kGroupMode = "group_mode";           // int64 0/1
inline constexpr const char* kScansPerGroup = "scans_per_group";  // int64
inline constexpr const char* kGroupPause = "group_pause_s";       // float64
inline constexpr const char* kInputRange = "input_range";         // string, "-10 V to +10 V"
inline constexpr const char* kInputRangeCode = "input_range_code";  // int64: InputRange
inline constexpr const char* kStartTime = "start_time_utc";       // ISO 8601, UTC
inline constexpr const char* kTrigger = "trigger";                // "none", "rising", "falling", ...
inline constexpr const char* kTriggerMode = "trigger_mode";       // int64: TriggerMode
inline constexpr const char* kTriggerDirection = "trigger_direction";  // int64: TriggerDir
inline constexpr const char* kTriggerLevel = "trigger_level_mv";  // int64
inline constexpr const char* kTriggerChannel = "trigger_channel";  // int64
inline constexpr const char* kTriggerScan = "trigger_scan_index";  // int64: the crossing, <= 0
inline constexpr const char* kLogicalId = "card_logical_id";      // int64
inline constexpr const char* kPhysicalId = "card_physical_id";    // int64
inline constexpr const char* kFirmware = "card_firmware";         // int64, -1 unknown
inline constexpr const char* kLibraryVersion = "library_version";  // string
inline constexpr const char* kToolVersion = "tool_version";       // string
inline constexpr const char* kWriter = "writer";                  // string: what wrote the file
inline constexpr const char* kStoredRecord = "stored_parameters";  // string: NAME=VALUE lines
inline constexpr const char* kAcquisitionRecord = "acquisition_parameters";  // as sent
inline constexpr const char* kScansRequested = "scans_requested";  // int64
// How the run ended: written when the file is closed after the run; a file
// whose writer died says ended_early = 1 and end_reason "unfinished".
inline constexpr const char* kEndedEarly = "ended_early";         // int64 0/1
inline constexpr const char* kEndReason = "end_reason";           // string
inline constexpr const char* kOverrun = "overrun";                // int64: 1, 0, -1 unknown
inline constexpr const char* kFirstGapScan = "first_gap_scan";    // int64: -1 none seen
}  // namespace attr

// Attributes of /codes, named as CF-style readers (netCDF, xarray) apply them.
namespace codes_attr {
inline constexpr const char* kScaleFactor = "scale_factor";  // float64
inline constexpr const char* kAddOffset = "add_offset";      // float64
inline constexpr const char* kUnits = "units";               // "V"
}  // namespace codes_attr

inline constexpr const char* kUnfinished = "unfinished: the writer ended before closing the file";

}  // namespace tqx::recording
