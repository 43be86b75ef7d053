// Placeholder until the server lands.
#include "sim/sim_command.h"

#include <cstdio>

namespace tqx::sim {

int runSim(int, char**) {
    std::fputs("tqx5903 sim: not available\n", stderr);
    return 1;
}

}  // namespace tqx::sim
