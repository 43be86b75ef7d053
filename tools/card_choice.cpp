#include "tools/card_choice.h"

#include <limits>
#include <vector>

#include "TQX5903.h"
#include "tools/errors.h"

namespace tqx::tool {
namespace {

// Last-error values of a USB card that is there but cannot be opened.
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorBusy = 170;

// The library's searches try this many logical IDs.
constexpr std::int32_t kMaxCardPositions = 32;

}  // namespace

CardChoice CardChoice::parse(ArgList& args) {
    CardChoice choice;
    const auto card = args.value("card");
    const auto phys = args.value("phys");
    if (card && phys) throw UsageError("give --card or --phys, not both");
    if (card)
        choice.logicalId = static_cast<std::int32_t>(
            parseInteger(*card, 0, std::numeric_limits<std::int32_t>::max(), "--card"));
    if (phys) choice.physicalId = static_cast<std::int32_t>(parseInteger(*phys, 0, 15, "--phys"));
    choice.simulate = args.flag("simulate");
    return choice;
}

std::string CardChoice::describe() const {
    if (physicalId) return "the card with physical ID " + std::to_string(*physicalId);
    return "card " + std::to_string(logicalId.value_or(0));
}

std::string cardsPresentHint() {
    std::vector<std::string> cards;
    for (std::int32_t position = 0; position < kMaxCardPositions; ++position) {
        const TQX5903_HANDLE card = TQX5903_CreateDevice(position);
        std::string entry = std::to_string(position);
        if (card == TQX5903_INVALID_HANDLE) {
            // A USB card that cannot be opened holds its position; anything
            // else is the end of the list.
            const std::uint32_t error = LibraryFailure::capture("TQX5903_CreateDevice").lastError;
            if (error == kErrorAccessDenied) entry.append(" (not permitted to this user)");
            else if (error == kErrorBusy) entry.append(" (in use by another program)");
            else break;
            cards.push_back(entry);
            continue;
        }
        std::int32_t physicalId = 0;
        if (card == nullptr) entry += " (refuses its configuration)";
        else if (TQX5903_GetDeviceCurrentID(card, nullptr, &physicalId))
            entry += " (physical ID " + std::to_string(physicalId) + ")";
        if (card != nullptr) TQX5903_ReleaseDevice(card);
        cards.push_back(entry);
    }
    if (cards.empty())
        return "No TQX5903 card is present. To work without one, add --simulate (a private virtual card for\n"
               "this command), or run 'tqx5903 sim --card 0' in another terminal and try again.";
    std::string list;
    for (std::size_t i = 0; i < cards.size(); ++i)
        list += (i == 0 ? "" : i + 1 == cards.size() ? " and " : ", ") + cards[i];
    return (cards.size() == 1 ? "The card present, by logical ID: " : "The cards present, by logical ID: ") +
           list + "; tqx5903 list shows them.";
}

}  // namespace tqx::tool
