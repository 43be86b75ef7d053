// Builds without HDF5 (Debian has no HDF5 for MinGW): .h5 files are refused
// with a message before anything is acquired.
#include "tools/recording_h5.h"

namespace tqx::tool {

bool recordingsAvailable() noexcept { return false; }

struct RecordingWriter::Impl {};

RecordingWriter::RecordingWriter(const std::string&, const std::string& shownAs, const RecordingInfo&) {
    throw ToolError("cannot write " + shownAs + ": this tqx5903 was built without HDF5; write a .csv or .bin file");
}
RecordingWriter::~RecordingWriter() = default;
void RecordingWriter::append(std::span<const unsigned>) {}
std::uint64_t RecordingWriter::scans() const noexcept { return 0; }
std::uint64_t RecordingWriter::scansFlushed() const noexcept { return 0; }
void RecordingWriter::movedTo(const std::string&) {}
void RecordingWriter::finish(const RecordingEnd&) {}

}  // namespace tqx::tool
