// HDF5 recordings for the replay, over HDF5's C API (Debian's libhdf5-dev).
#include <hdf5.h>

#include <fstream>
#include <utility>

#include "sim/recording_format.h"
#include "sim/replay.h"

namespace tqx::sim {
namespace {

namespace fmt = tqx::recording;

std::string hdf5Reason() {
    std::string reason;
    H5Ewalk2(
        H5E_DEFAULT, H5E_WALK_UPWARD,
        [](unsigned n, const H5E_error2_t* error, void* data) -> herr_t {
            if (n == 0 && error->desc != nullptr) *static_cast<std::string*>(data) = error->desc;
            return 0;
        },
        &reason);
    H5Eclear2(H5E_DEFAULT);
    return reason.empty() ? "HDF5 error" : reason;
}

// An identifier closed by its own close function.
struct Id {
    hid_t id = H5I_INVALID_HID;
    herr_t (*closer)(hid_t) = nullptr;
    Id(hid_t i, herr_t (*c)(hid_t)) : id(i), closer(c) {}
    ~Id() {
        if (id >= 0) closer(id);
    }
    Id(const Id&) = delete;
    Id& operator=(const Id&) = delete;
    explicit operator bool() const { return id >= 0; }
};

// A scalar attribute read as `type`; false when missing or of another shape.
template <class T>
bool readScalar(hid_t object, const char* name, hid_t type, T& value) {
    if (H5Aexists(object, name) <= 0) return false;
    Id attribute(H5Aopen(object, name, H5P_DEFAULT), H5Aclose);
    if (!attribute) return false;
    Id space(H5Aget_space(attribute.id), H5Sclose);
    if (!space || H5Sget_simple_extent_npoints(space.id) != 1) return false;
    return H5Aread(attribute.id, type, &value) >= 0;
}

}  // namespace

bool readRecordingH5(const std::string& path, Replay::Recording& recording, std::string& error) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    if (!std::ifstream(path, std::ios::binary)) {
        error = "cannot open it";
        return false;
    }
    if (H5Fis_hdf5(path.c_str()) <= 0) {
        H5Eclear2(H5E_DEFAULT);
        error = "it is not an HDF5 file";
        return false;
    }
    hid_t opened = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    // A file whose writer was killed is still marked as open for writing;
    // it is read as a reader of a growing file would.
    if (opened < 0) opened = H5Fopen(path.c_str(), H5F_ACC_RDONLY | H5F_ACC_SWMR_READ, H5P_DEFAULT);
    if (opened < 0) {
        error = "HDF5 cannot open it: " + hdf5Reason();
        return false;
    }
    Id file(opened, H5Fclose);
    Id root(H5Gopen2(file.id, "/", H5P_DEFAULT), H5Gclose);
    std::int64_t version = 0;
    if (!root || !readScalar(root.id, fmt::attr::kFormatVersion, H5T_NATIVE_INT64, version)) {
        error = "it is not a TQX5903 recording (it has no format_version attribute)";
        return false;
    }
    if (version < 1 || version > fmt::kFormatVersion) {
        error = "its format version " + std::to_string(version) + " is not one this replay reads (1 to " +
                std::to_string(fmt::kFormatVersion) + ")";
        return false;
    }
    std::int64_t groupMode = 0;
    if (readScalar(root.id, fmt::attr::kGroupMode, H5T_NATIVE_INT64, groupMode) && groupMode != 0) {
        error = "it was recorded in group mode, whose scans are not evenly spaced in time";
        return false;
    }
    // The channels.
    if (H5Aexists(root.id, fmt::attr::kChannels) <= 0) {
        error = "it has no channels attribute";
        return false;
    }
    {
        Id attribute(H5Aopen(root.id, fmt::attr::kChannels, H5P_DEFAULT), H5Aclose);
        Id space(attribute ? H5Aget_space(attribute.id) : H5I_INVALID_HID, H5Sclose);
        const hssize_t count = space ? H5Sget_simple_extent_npoints(space.id) : -1;
        if (count < 1 || count > 16) {
            error = "its channels attribute names " + std::to_string(count) + " channels (1 to 16)";
            return false;
        }
        std::vector<int> channels(static_cast<std::size_t>(count));
        if (H5Aread(attribute.id, H5T_NATIVE_INT, channels.data()) < 0) {
            error = "its channels attribute cannot be read: " + hdf5Reason();
            return false;
        }
        recording.channels = std::move(channels);
    }
    // The rate: the divider gives the exact period in ticks of the clock
    // the recording was made on.
    std::int64_t divider = 0;
    if (readScalar(root.id, fmt::attr::kDivider, H5T_NATIVE_INT64, divider) && divider > 0)
        recording.periodTicks = static_cast<std::uint64_t>(divider) * recording.channels.size();
    if (!readScalar(root.id, fmt::attr::kScanRate, H5T_NATIVE_DOUBLE, recording.scanRateHz) && !recording.periodTicks) {
        error = "it has neither a sample_clock_divider nor a scan_rate_hz attribute";
        return false;
    }
    // The codes.
    Id codes(H5Dopen2(file.id, fmt::kCodesDataset, H5P_DEFAULT), H5Dclose);
    if (!codes) {
        error = "it has no codes dataset: " + hdf5Reason();
        return false;
    }
    Id space(H5Dget_space(codes.id), H5Sclose);
    Id type(H5Dget_type(codes.id), H5Tclose);
    hsize_t dims[2] = {0, 0};
    if (!space || !type || H5Sget_simple_extent_ndims(space.id) != 2 || H5Tget_class(type.id) != H5T_INTEGER) {
        error = "its codes dataset is not a two-dimensional array of integers";
        return false;
    }
    H5Sget_simple_extent_dims(space.id, dims, nullptr);
    if (dims[1] != recording.channels.size()) {
        error = "its codes dataset has " + std::to_string(dims[1]) + " columns for " +
                std::to_string(recording.channels.size()) + " channels";
        return false;
    }
    if (dims[0] * dims[1] > Replay::kMaxCodes) {
        error = "it holds " + std::to_string(dims[0] * dims[1]) + " codes, more than a replay holds in memory (" +
                std::to_string(Replay::kMaxCodes) + ")";
        return false;
    }
    recording.codes.resize(static_cast<std::size_t>(dims[0] * dims[1]));
    if (!recording.codes.empty() &&
        H5Dread(codes.id, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, recording.codes.data()) < 0) {
        error = "its codes cannot be read (the file is damaged): " + hdf5Reason();
        return false;
    }
    for (std::size_t i = 0; i < recording.codes.size(); ++i) {
        if (recording.codes[i] > 4095) {
            error = "scan " + std::to_string(i / dims[1]) + " holds " + std::to_string(recording.codes[i]) +
                    ", which is not a 12-bit code";
            return false;
        }
    }
    return true;
}

}  // namespace tqx::sim
