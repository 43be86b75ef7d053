// The HDF5 writer of recordings, over HDF5's C API (Debian's libhdf5-dev).
#include "tools/recording_h5.h"

#include <hdf5.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "sim/recording_format.h"

namespace tqx::tool {
namespace {

namespace fmt = tqx::recording;
using Clock = std::chrono::steady_clock;

// About a second of scans per chunk, at most 1 MiB: the unit in which HDF5
// compresses, and the most a reader decompresses to reach one scan.
constexpr std::size_t kMaxChunkBytes = std::size_t{1} << 20;
// A chunk holds about a second of scans and goes to the file when it is
// full, so that every chunk is compressed and written once and a writer
// killed at any moment loses about a second. When the scans come slower
// than the card's clock says (group pauses), a part of a chunk is written
// after this long (and written again, whole, later).
constexpr auto kFlushInterval = std::chrono::milliseconds(1500);
// Deflate level 1: most of what deflate saves on these codes, at a fraction
// of the time of higher levels.
constexpr unsigned kDeflateLevel = 1;
// Room the file must still find on its disk after an append: its closing
// metadata and the end attributes, with a margin.
constexpr std::uintmax_t kReservedBytes = std::uintmax_t{512} << 10;

// HDF5 prints its error stack to standard error by default; the writer
// reports errors itself, with the most specific reason HDF5 gives.
std::string hdf5Reason() {
    std::string reason;
    H5Ewalk2(
        H5E_DEFAULT, H5E_WALK_UPWARD,
        [](unsigned n, const H5E_error2_t* error, void* data) -> herr_t {
            auto* text = static_cast<std::string*>(data);
            if (n == 0 && error->desc != nullptr) *text = error->desc;
            return 0;
        },
        &reason);
    H5Eclear2(H5E_DEFAULT);
    // A failed system call is described at length ("file write failed:
    // time = ..., errno = 27, error message = 'File too large', ..."): the
    // system's own message is what a user reads.
    constexpr std::string_view kSystemMessage = "error message = '";
    if (const auto at = reason.find(kSystemMessage); at != std::string::npos) {
        const auto from = at + kSystemMessage.size();
        const auto to = reason.find('\'', from);
        if (to != std::string::npos) return reason.substr(from, to - from);
    }
    return reason.empty() ? "HDF5 error" : reason;
}

// An HDF5 identifier closed by its own close function.
class Id {
public:
    Id() = default;
    Id(hid_t id, herr_t (*closer)(hid_t)) : id_(id), close_(closer) {}
    ~Id() { reset(); }
    Id(Id&& other) noexcept : id_(other.id_), close_(other.close_) { other.id_ = H5I_INVALID_HID; }
    Id& operator=(Id&& other) noexcept {
        if (this != &other) {
            reset();
            id_ = std::exchange(other.id_, H5I_INVALID_HID);
            close_ = other.close_;
        }
        return *this;
    }
    hid_t get() const noexcept { return id_; }
    bool valid() const noexcept { return id_ >= 0; }
    // Closes now; false when HDF5 could not (the file's last writes failed).
    bool close() {
        if (id_ < 0) return true;
        const herr_t status = close_(std::exchange(id_, H5I_INVALID_HID));
        return status >= 0;
    }
    void reset() noexcept {
        if (id_ >= 0) close_(std::exchange(id_, H5I_INVALID_HID));
    }
    // Forgets the object without closing it: nothing more is written to it.
    void abandon() noexcept { id_ = H5I_INVALID_HID; }

private:
    hid_t id_ = H5I_INVALID_HID;
    herr_t (*close_)(hid_t) = nullptr;
};

Id checked(hid_t id, herr_t (*closer)(hid_t), const std::string& what) {
    if (id < 0) throw ToolError(what + ": " + hdf5Reason());
    return Id(id, closer);
}

void check(herr_t status, const std::string& what) {
    if (status < 0) throw ToolError(what + ": " + hdf5Reason());
}

// A scalar or one-dimensional attribute of a fixed type.
template <class T>
void writeAttribute(hid_t object, const char* name, hid_t type, const T* values, hsize_t count, bool scalar,
                    const std::string& file) {
    if (H5Aexists(object, name) > 0) H5Adelete(object, name);
    Id space = scalar ? checked(H5Screate(H5S_SCALAR), H5Sclose, "cannot write " + file)
                      : checked(H5Screate_simple(1, &count, nullptr), H5Sclose, "cannot write " + file);
    Id attribute = checked(H5Acreate2(object, name, type, space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose,
                           "cannot write " + file + " (attribute " + name + ")");
    check(H5Awrite(attribute.get(), type, values), "cannot write " + file + " (attribute " + name + ")");
}

void writeInt(hid_t object, const char* name, std::int64_t value, const std::string& file) {
    writeAttribute(object, name, H5T_NATIVE_INT64, &value, 1, true, file);
}

void writeDouble(hid_t object, const char* name, double value, const std::string& file) {
    writeAttribute(object, name, H5T_NATIVE_DOUBLE, &value, 1, true, file);
}

// Variable-length UTF-8 text: what h5py reads as str and MATLAB as char.
void writeText(hid_t object, const char* name, const std::string& value, const std::string& file) {
    Id type = checked(H5Tcopy(H5T_C_S1), H5Tclose, "cannot write " + file);
    check(H5Tset_size(type.get(), H5T_VARIABLE), "cannot write " + file);
    check(H5Tset_cset(type.get(), H5T_CSET_UTF8), "cannot write " + file);
    const char* text = value.c_str();
    writeAttribute(object, name, type.get(), &text, 1, true, file);
}

void writeEnd(hid_t root, const RecordingEnd& end, const std::string& file) {
    writeInt(root, fmt::attr::kEndedEarly, end.endedEarly ? 1 : 0, file);
    writeText(root, fmt::attr::kEndReason, end.reason, file);
    writeInt(root, fmt::attr::kOverrun, end.overrun, file);
    writeInt(root, fmt::attr::kFirstGapScan, end.firstGapScan, file);
}

void writeInfo(hid_t root, const RecordingInfo& info, const std::string& file) {
    namespace a = fmt::attr;
    writeText(root, a::kFormat, fmt::kFormatName, file);
    writeInt(root, a::kFormatVersion, fmt::kFormatVersion, file);
    std::vector<std::int32_t> channels(info.channels.begin(), info.channels.end());
    writeAttribute(root, a::kChannels, H5T_NATIVE_INT32, channels.data(), channels.size(), false, file);
    writeDouble(root, a::kSampleRate, info.sampleRateHz, file);
    writeDouble(root, a::kScanRate, info.sampleRateHz / static_cast<double>(std::max<std::size_t>(1, channels.size())),
                file);
    writeInt(root, a::kDivider, info.divider, file);
    writeDouble(root, a::kBaseClock, 40'000'000.0, file);
    writeDouble(root, a::kFirstScanTime, info.firstScanTimeS, file);
    writeInt(root, a::kFirstScanWord, info.firstScanWord, file);
    writeInt(root, a::kGroupMode, info.groupMode ? 1 : 0, file);
    writeInt(root, a::kScansPerGroup, info.scansPerGroup, file);
    writeDouble(root, a::kGroupPause, info.groupPauseS, file);
    writeText(root, a::kInputRange, "-10 V to +10 V", file);
    writeInt(root, a::kInputRangeCode, info.inputRangeCode, file);
    writeText(root, a::kStartTime, info.startTimeUtc, file);
    writeText(root, a::kTrigger, info.trigger, file);
    writeInt(root, a::kTriggerMode, info.triggerMode, file);
    writeInt(root, a::kTriggerDirection, info.triggerDirection, file);
    writeInt(root, a::kTriggerLevel, info.triggerLevelMv, file);
    writeInt(root, a::kTriggerChannel, info.triggerChannel, file);
    if (info.triggerMode != 0) writeInt(root, a::kTriggerScan, info.triggerScanIndex, file);
    writeInt(root, a::kLogicalId, info.logicalId, file);
    writeInt(root, a::kPhysicalId, info.physicalId, file);
    writeInt(root, a::kFirmware, info.firmware, file);
    writeText(root, a::kLibraryVersion, info.libraryVersion, file);
    writeText(root, a::kToolVersion, info.toolVersion, file);
    writeText(root, a::kWriter, "tqx5903 acquire " + info.toolVersion, file);
    writeText(root, a::kStoredRecord, info.storedRecord, file);
    writeText(root, a::kAcquisitionRecord, info.acquisitionRecord, file);
    writeInt(root, a::kScansRequested, info.scansRequested, file);
    // Until finish() says otherwise, the run did not end properly.
    writeEnd(root, RecordingEnd{true, fmt::kUnfinished, -1, -1}, file);
}

std::string directoryOf(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

bool recordingsAvailable() noexcept { return true; }

struct RecordingWriter::Impl {
    std::string path, shownAs, directory;
    hsize_t channels = 1;
    hsize_t chunkRows = 1;
    Id file, codes;
    std::vector<std::uint16_t> pending;  // scans not yet in the file, row after row
    std::uint64_t flushed = 0;
    Clock::time_point lastFlush = Clock::now();
    bool full = false;
    bool failed = false;
    bool finished = false;

    void flush() {
        if (pending.empty() || full || failed) return;
        const hsize_t rows = pending.size() / channels;
        std::error_code error;
        const auto space = std::filesystem::space(directory, error);
        const std::uintmax_t needed = pending.size() * sizeof(std::uint16_t) + kReservedBytes;
        if (!error && space.available < needed) {
            full = true;
            pending.clear();
            throw RecordingFull("the disk of " + shownAs + " is full (" +
                                std::to_string(space.available >> 10) + " KiB left): the recording ends after " +
                                std::to_string(flushed) + " scans");
        }
        try {
            append(rows);
        } catch (const ToolError& writeFailure) {
            failed = true;
            pending.clear();
            throw RecordingFailed(writeFailure.what());
        }
        flushed += rows;
        pending.clear();
        lastFlush = Clock::now();
    }

    void append(hsize_t rows) {
        const std::string what = "cannot write " + shownAs;
        const hsize_t extent[2] = {flushed + rows, channels};
        check(H5Dset_extent(codes.get(), extent), what);
        Id fileSpace = checked(H5Dget_space(codes.get()), H5Sclose, what);
        const hsize_t start[2] = {flushed, 0};
        const hsize_t count[2] = {rows, channels};
        check(H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, start, nullptr, count, nullptr), what);
        Id memorySpace = checked(H5Screate_simple(2, count, nullptr), H5Sclose, what);
        check(H5Dwrite(codes.get(), H5T_NATIVE_UINT16, memorySpace.get(), fileSpace.get(), H5P_DEFAULT,
                       pending.data()),
              what);
        // In SWMR mode the flush writes the chunks first and then the
        // metadata that points at them, so the file is whole at every moment.
        check(H5Dflush(codes.get()), what);
    }
};

RecordingWriter::RecordingWriter(const std::string& path, const std::string& shownAs, const RecordingInfo& info)
    : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.path = path;
    s.shownAs = shownAs;
    s.directory = directoryOf(path);
    s.channels = std::max<hsize_t>(1, info.channels.size());
    const double scanRate = info.sampleRateHz / static_cast<double>(s.channels);
    const hsize_t maxRows = std::max<hsize_t>(1, kMaxChunkBytes / (s.channels * sizeof(std::uint16_t)));
    s.chunkRows = std::clamp<hsize_t>(static_cast<hsize_t>(scanRate), 1, maxRows);
    s.pending.reserve(s.chunkRows * s.channels);

    // A file whose write failed is left as it was at its last flush, like
    // that of a writer that was killed: HDF5 must not close it at exit
    // either, since closing writes metadata that points past what the disk
    // took. The writer closes every other file itself.
    H5dont_atexit();
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const std::string what = "cannot write " + shownAs;
    if (H5Zfilter_avail(H5Z_FILTER_DEFLATE) <= 0 || H5Zfilter_avail(H5Z_FILTER_SHUFFLE) <= 0)
        throw ToolError(what + ": this HDF5 library has no deflate or shuffle filter");
    // SWMR needs the newest file format (HDF5 1.10), which h5py, MATLAB
    // R2016b and later and every HDF5 1.10 tool read.
    Id access = checked(H5Pcreate(H5P_FILE_ACCESS), H5Pclose, what);
    check(H5Pset_libver_bounds(access.get(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST), what);
    s.file = checked(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access.get()), H5Fclose, what);

    const hsize_t dims[2] = {0, s.channels};
    const hsize_t maxDims[2] = {H5S_UNLIMITED, s.channels};
    Id space = checked(H5Screate_simple(2, dims, maxDims), H5Sclose, what);
    Id create = checked(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, what);
    const hsize_t chunk[2] = {s.chunkRows, s.channels};
    check(H5Pset_chunk(create.get(), 2, chunk), what);
    check(H5Pset_shuffle(create.get()), what);
    check(H5Pset_deflate(create.get(), kDeflateLevel), what);
    s.codes = checked(H5Dcreate2(s.file.get(), fmt::kCodesDataset, H5T_STD_U16LE, space.get(), H5P_DEFAULT,
                                 create.get(), H5P_DEFAULT),
                      H5Dclose, what);
    writeDouble(s.codes.get(), fmt::codes_attr::kScaleFactor, info.scaleFactor, shownAs);
    writeDouble(s.codes.get(), fmt::codes_attr::kAddOffset, info.addOffset, shownAs);
    writeText(s.codes.get(), fmt::codes_attr::kUnits, "V", shownAs);
    Id root = checked(H5Gopen2(s.file.get(), "/", H5P_DEFAULT), H5Gclose, what);
    writeInfo(root.get(), info, shownAs);
    root.close();
    check(H5Fstart_swmr_write(s.file.get()), what + " (single-writer/multiple-reader mode)");
}

RecordingWriter::~RecordingWriter() {
    if (impl_->failed) {
        impl_->codes.abandon();
        impl_->file.abandon();
    }
}

void RecordingWriter::append(std::span<const unsigned> codes) {
    Impl& s = *impl_;
    if (s.full || s.failed || s.finished) return;
    for (hsize_t i = 0; i < s.channels; ++i)
        s.pending.push_back(static_cast<std::uint16_t>(i < codes.size() ? codes[i] : 0));
    const hsize_t rows = s.pending.size() / s.channels;
    // The clock is asked once per 256 scans, which is plenty at any rate
    // that fills a second.
    // Up to the next chunk boundary, so that after a part of a chunk was
    // written the appends line up with the chunks again.
    const hsize_t toBoundary = s.chunkRows - s.flushed % s.chunkRows;
    if (rows >= toBoundary || ((rows & 0xFF) == 1 && Clock::now() - s.lastFlush >= kFlushInterval)) s.flush();
}

std::uint64_t RecordingWriter::scans() const noexcept {
    return impl_->flushed + impl_->pending.size() / impl_->channels;
}

std::uint64_t RecordingWriter::scansFlushed() const noexcept { return impl_->flushed; }

void RecordingWriter::movedTo(const std::string& path) { impl_->path = path; }

void RecordingWriter::finish(const RecordingEnd& end) {
    Impl& s = *impl_;
    if (s.finished) return;
    s.finished = true;
    if (s.failed) {
        // Left as it was at its last flush (see the constructor).
        s.codes.abandon();
        s.file.abandon();
        return;
    }
    RecordingEnd written = end;
    std::string failure;
    try {
        s.flush();
    } catch (const RecordingFull& full) {
        written.endedEarly = true;
        written.reason = "disk full";
        failure = full.what();
    } catch (const RecordingFailed& error) {
        written.endedEarly = true;
        written.reason = error.what();
        failure = error.what();
    }
    if (s.full) {
        written.endedEarly = true;
        written.reason = "disk full";
    }
    const bool closed = s.codes.close() && s.file.close();
    if (!closed) throw ToolError("cannot complete " + s.shownAs + ": " + hdf5Reason());
    // The end attributes are new objects in the file, which SWMR mode does
    // not allow: the file is opened once more, as an ordinary writer.
    Id file = checked(H5Fopen(s.path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT), H5Fclose, "cannot complete " + s.shownAs);
    Id root = checked(H5Gopen2(file.get(), "/", H5P_DEFAULT), H5Gclose, "cannot complete " + s.shownAs);
    writeEnd(root.get(), written, s.shownAs);
    root.close();
    if (!file.close()) throw ToolError("cannot complete " + s.shownAs + ": " + hdf5Reason());
    if (!failure.empty()) throw ToolError(failure);
}

}  // namespace tqx::tool
