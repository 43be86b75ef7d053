#pragma once

#include <memory>

#include "tools/card_choice.h"

namespace tqx::tool {

class VirtualCard;

// Starts the private virtual card when asked for; it must exist before the
// first library call of the process, so create this first.
class Simulation {
public:
    explicit Simulation(const CardChoice& choice);
    ~Simulation();
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

private:
    std::unique_ptr<VirtualCard> card_;
};

}  // namespace tqx::tool
