// Which card a subcommand works on, as the user names it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/arguments.h"

namespace tqx::tool {

// Which card a subcommand works on, from --card L / --phys P / --simulate.
struct CardChoice {
    std::optional<std::int32_t> logicalId;
    std::optional<std::int32_t> physicalId;
    bool simulate = false;

    static CardChoice parse(ArgList& args);
    // "card 0", "the card with physical ID 5".
    std::string describe() const;
};
inline constexpr std::string_view kCardUsage = "[--card L | --phys P] [--simulate]";

// Which cards are present and how to get one, for a card that could not be
// opened ("the cards present are 0 (physical ID 5) and 1 (physical ID 3)";
// with none: --simulate and tqx5903 sim). Opens each card to ask it, so call
// it only after the failure was captured.
std::string cardsPresentHint();

}  // namespace tqx::tool
