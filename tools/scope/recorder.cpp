/*
 * Writes the acquired words to one file at a time. start() fixes the format by which writer it
 * creates: writer_ for CSV, h5_ for HDF5, neither for raw words, and write() branches on the same
 * members. active_ is set last in start() and cleared first in close(), so write() can turn words
 * away without taking the lock. The path, word count and failure outlive the file, so that stop()
 * and progress() can still report them.
 */
#include "tools/scope/recorder.h"

#include <ctime>
#include <filesystem>

#include "tools/errors.h"

namespace tqx::tool::scope {

std::string Recorder::start(const std::string& format, const RunDescription& run) {
    std::lock_guard lock(mutex_);
    if (active()) throw ToolError("already recording to " + path_);
    // Any format other than "bin" or "h5" becomes CSV.
    const std::string extension = format == "bin" ? ".bin" : format == "h5" ? ".h5" : ".csv";
    if (extension == ".h5" && !recordingsAvailable()) throw ToolError("this build writes no HDF5 files");
    const std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
    path_ = (std::filesystem::current_path() / (std::string("scope-") + stamp + extension)).string();
    failure_.clear();
    const ADPara& para = run.para;
    clock_.emplace(sampleClockOf(para));
    scans_.emplace(para.FirstChannel, para.LastChannel, 0);
    if (extension == ".h5") {
        h5_.emplace(path_, path_, describeRecording(run, *clock_));
        gaps_.emplace(para.LastChannel - para.FirstChannel + 1);
    } else {
        out_.open(path_, std::ios::binary | std::ios::trunc);
        if (!out_) throw ToolError("cannot write " + path_);
        if (extension == ".csv") writer_.emplace(out_, path_, para.FirstChannel, para.LastChannel, Units{});
    }
    words_ = 0;
    active_.store(true, std::memory_order_release);
    return path_;
}

void Recorder::write(std::span<const std::uint16_t> words) {
    if (!active()) return;
    std::lock_guard lock(mutex_);
    // Asked again under the lock: stop() may have closed the file since the first check, and the
    // writers would be gone.
    if (!active_) return;
    try {
        if (writer_ || h5_) {
            scans_->feed(words, [&](const ScanAssembler::Scan& scan) {
                if (writer_) {
                    writer_->write(timeOfWord(*clock_, scan.firstWordIndex), scan.codes);
                } else {
                    gaps_->scan(h5_->scans(), scan.firstWordIndex);
                    h5_->append(scan.codes);
                }
            });
        } else {
            // The raw words, little-endian, as acquire writes them.
            std::string bytes(words.size() * 2, '\0');
            // Low byte first whatever the host's order: 0x0ABC goes out as BC, then 0A.
            for (std::size_t i = 0; i < words.size(); ++i) {
                bytes[2 * i] = static_cast<char>(words[i] & 0xFF);
                bytes[2 * i + 1] = static_cast<char>(words[i] >> 8);
            }
            out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        words_ += words.size();
    } catch (const std::exception& e) {
        // The recording ends; the acquisition goes on.
        failure_ = e.what();
        // failure_ is already set, so a second error while closing does not replace the first.
        close("the recording failed: " + failure_);
    }
}

std::optional<Recorder::Written> Recorder::stop(const std::string& reason) {
    std::lock_guard lock(mutex_);
    if (!active_) {
        // A recording that write() ended is reported here once; with failure_ cleared, the next
        // call returns nothing.
        if (failure_.empty()) return std::nullopt;
        Written failed{path_, words_, failure_};
        failure_.clear();
        return failed;
    }
    close(reason);
    return Written{path_, words_, failure_};
}

Recorder::Written Recorder::progress() {
    std::lock_guard lock(mutex_);
    return {path_, words_, failure_};
}

void Recorder::close(const std::string& reason) {
    active_.store(false, std::memory_order_release);
    try {
        // finish() needs the result of gaps_, so the resets wait until after it; they stand behind
        // the catch and run even when finishing fails.
        if (h5_) h5_->finish({true, reason, -1, gaps_->firstGap()});
        if (writer_) writer_->close();
    } catch (const std::exception& e) {
        if (failure_.empty()) failure_ = e.what();
    }
    h5_.reset();
    gaps_.reset();
    writer_.reset();
    scans_.reset();
    if (out_.is_open()) out_.close();
}

}  // namespace tqx::tool::scope
