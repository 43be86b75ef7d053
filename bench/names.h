// The names under which the benchmarks publish their counters, shared by the
// benchmarks and by the table that reads them back.
#pragma once

#include <string>

namespace tqx::bench::names {

inline constexpr const char* kStream = "stream/65536_word_reads";
inline constexpr const char* kReadCost = "read_cost/512_words";
inline constexpr const char* kAllocations = "allocations/ReadDeviceAD";
inline constexpr const char* kUsbStream = "usb/stream/65536_word_reads";
inline constexpr const char* kUsbReadCost = "usb/read_cost/512_words";
inline constexpr const char* kUsbAllocations = "usb/allocations/ReadDeviceAD";
inline constexpr const char* kPaced = "acquisition/paced_16ch_1MSps";
inline constexpr const char* kStopLatency = "acquisition/stop_latency";
inline constexpr const char* kReleaseCpu = "acquisition/release_cpu_1M_word_read";
inline constexpr const char* kLogError1 = "error_log/LogError/threads:1";
inline constexpr const char* kLogError8 = "error_log/LogError/threads:8";
inline constexpr const char* kLookup1 = "error_log/GetLastErrorEx_full_log/threads:1";
inline constexpr const char* kLookup8 = "error_log/GetLastErrorEx_full_log/threads:8";
inline constexpr const char* kCsv = "csv/16_channels_volts";
inline constexpr const char* kSave = "settings/SaveParaAD";
inline constexpr const char* kLoad = "settings/LoadParaAD";

inline constexpr int kDelays[] = {1, 10, 100, 1000};
inline std::string delay(int microseconds) { return "DelayTimeUs/" + std::to_string(microseconds); }

}  // namespace tqx::bench::names
