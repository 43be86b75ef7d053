#include "tools/simulation.h"

#include <string>

#include "tools/errors.h"
#include "tools/virtual_card.h"

namespace tqx::tool {
namespace {

// Cards that --simulate serves at most, physical IDs 0 to 15.
constexpr std::int32_t kMaxSimulatedCards = 16;

}  // namespace

Simulation::Simulation(const CardChoice& choice) {
    if (!choice.simulate) return;
    // --card L finds its card at position L, after L others; --phys P finds
    // the one card there with that physical ID.
    if (choice.physicalId) card_ = std::make_unique<VirtualCard>(*choice.physicalId, 1);
    else if (choice.logicalId.value_or(0) >= kMaxSimulatedCards)
        throw UsageError("--simulate serves cards 0 to " + std::to_string(kMaxSimulatedCards - 1));
    else card_ = std::make_unique<VirtualCard>(0, choice.logicalId.value_or(0) + 1);
}

Simulation::~Simulation() = default;

}  // namespace tqx::tool
