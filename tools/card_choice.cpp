#include "tools/card_choice.h"

#include <limits>
#include <vector>

#include "TQX5903.h"
#include "tools/errors.h"

namespace tqx::tool {
namespace {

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

namespace {

std::vector<std::string> presentCards() {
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
    return cards;
}

std::string joined(const std::vector<std::string>& cards) {
    std::string list;
    for (std::size_t i = 0; i < cards.size(); ++i)
        list += (i == 0 ? "" : i + 1 == cards.size() ? " and " : ", ") + cards[i];
    return list;
}

constexpr const char* kNoCardHint =
    "To work without a card, add --simulate (a private virtual card for this\n"
    "command), or run 'tqx5903 sim --card 0' in another terminal and try again.";

}  // namespace

std::string cardsPresent(std::size_t& count) {
    const std::vector<std::string> cards = presentCards();
    count = cards.size();
    if (cards.empty()) return "no card is present";
    return (cards.size() == 1 ? "card " : "cards ") + joined(cards) + (cards.size() == 1 ? " is present" : " are present");
}

std::string cardsPresentHint() {
    const std::vector<std::string> cards = presentCards();
    if (cards.empty()) return std::string("No TQX5903 card is present. ") + kNoCardHint;
    return (cards.size() == 1 ? "The card present, by logical ID: " : "The cards present, by logical ID: ") +
           joined(cards) + "; tqx5903 list shows them.";
}

}  // namespace tqx::tool
