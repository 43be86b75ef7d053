// Record, in tqx5903 scope: what is acquired goes to a file in the tool's
// formats, in the tool's current directory, under a name the server chooses
// (no page picks a path on this machine): CSV as acquire writes it, the raw
// words, or an HDF5 recording where the build has HDF5.
//
// Thread safety: write() is called by the acquisition's consumer; start(),
// stop() and progress() by the server's threads; one lock serialises them.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "tools/recording.h"
#include "tools/scans.h"

namespace tqx::tool::scope {

class Recorder {
public:
    bool active() const noexcept { return active_.load(std::memory_order_acquire); }

    // Starts a file of `format` ("csv", "bin" or "h5"); `run` describes the
    // acquisition for an HDF5 file. The file's path. Throws a ToolError.
    std::string start(const std::string& format, const RunDescription& run);
    // The words of the acquisition; a file that cannot be written ends the
    // recording (the reason is kept for stop() and progress()).
    void write(std::span<const std::uint16_t> words);

    struct Written {
        std::string path;
        std::uint64_t words = 0;
        std::string failure;
    };
    // Ends the file; what was written, or nothing when not recording (and
    // no failure is left to report).
    std::optional<Written> stop(const std::string& reason = "stopped from the scope's page");
    Written progress();

private:
    void close(const std::string& reason);  // REQUIRES: mutex_ held

    std::atomic<bool> active_{false};
    std::mutex mutex_;
    std::string path_;     // GUARDED_BY(mutex_)
    std::string failure_;  // GUARDED_BY(mutex_)
    std::ofstream out_;    // GUARDED_BY(mutex_), and the writers below
    std::optional<SampleClock> clock_;
    std::optional<CsvWriter> writer_;
    std::optional<ScanAssembler> scans_;
    std::optional<RecordingWriter> h5_;
    std::optional<GapFinder> gaps_;
    std::uint64_t words_ = 0;
};

}  // namespace tqx::tool::scope
