// Library core: the process-wide context and its error log.
//
// The context exists from the moment the library is loaded until it is
// unloaded. Every failing exported function reports through logError(); the
// whole log is written to "TQX5903Err.log" in the current directory at
// unload. All functions here may be called from any thread at the same time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/system.h"

namespace tqx::core {

// An append that finds more than this many entries first empties the log, so
// the log holds at most kMaxLogEntries + 1 entries.
inline constexpr std::size_t kMaxLogEntries = 256;

inline constexpr std::string_view kLogFileName = "TQX5903Err.log";
inline constexpr std::string_view kVendorKey = "Quorvane";

// Appends one entry (timestamp, name, message, "%d(Dec)") and, for a nonzero
// code, sets the calling thread's last-error value to it.
void logError(std::int32_t code, std::string_view functionName, std::string_view message) noexcept;

// Writes "<newest message of functionName>[functionName]" or
// "No error message[functionName]" to messageOut with its terminating zero.
// The caller provides room. Returns the number of bytes written, without the zero.
std::size_t lookupError(std::string_view functionName, char* messageOut) noexcept;

// The timestamp text of an entry for a broken-down time:
// "%4.4d/%2.2d/%2d %2.2d:%2.2d:%2.2d:%3.3d" (the day padded with a blank).
std::string formatTimestamp(const platform::UtcTime& t);

// Number of entries held now (for tests and benchmarks).
std::size_t logSize() noexcept;

// The bytes that the unload writes to the log file: one line per entry,
// oldest first, each ending in CR LF.
std::string renderLog();

// Drops every entry (tests only; the library itself never does this outside
// the size rule).
void clearLogForTesting() noexcept;

// Start and exit steps of the library. initInstance() runs at load,
// exitInstance() at unload; the shared library's entry points call them.
// `processEnding`: the unload comes as the process ends, after the system
// stopped its other threads wherever they were (Windows), so that the log's
// lock may be held for good by one of them; the log is then written without
// taking it, and nothing is freed.
bool initInstance() noexcept;
void exitInstance(bool processEnding = false) noexcept;

// The settings root: vendor key and application key (the library file's name
// without directory, without a "lib" prefix and without everything from its
// first dot: "libTQX5903.so.1" gives "TQX5903").
std::string vendorKey();
std::string applicationKey();

// Derives the application key from a file path, by the rule above.
std::string applicationKeyFromPath(std::string_view path);

}  // namespace tqx::core
