// Builds without HDF5 (Debian has no HDF5 for MinGW) replay CSV files only.
#include "sim/replay.h"

namespace tqx::sim {

bool readRecordingH5(const std::string&, Replay::Recording&, std::string& error) {
    error = "this tqx5903 was built without HDF5 and replays only the CSV files of tqx5903 acquire";
    return false;
}

}  // namespace tqx::sim
