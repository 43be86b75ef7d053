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
// Last-error values of an open that found a card it cannot have.
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorBusy = 170;

inline constexpr std::string_view kCardUsage = "[--card L | --phys P] [--simulate]";

// Which cards are present and how to get one, for a card that could not be
// opened ("the cards present are 0 (physical ID 5) and 1 (physical ID 3)";
// with none: --simulate and tqx5903 sim). Opens each card to ask it, so call
// it only after the failure was captured.
std::string cardsPresentHint();

// The cards present as a sentence's end, "cards 0 (physical ID 5) and 1
// (physical ID 3) are present" or "no card is present"; `count` is set to
// how many. Opens each card to ask it, as cardsPresentHint() does.
std::string cardsPresent(std::size_t& count);

}  // namespace tqx::tool
