#include "tools/card_session.h"

#include "tools/errors.h"

namespace tqx::tool {
namespace {

// "no card 7: cards 0 and 1 are present", then what to do.
void describeAbsence(LibraryFailure& failure, const std::string& what) {
    std::size_t count = 0;
    failure.headline = what + ": " + cardsPresent(count);
    failure.hint = count == 0 ? "To work without a card, add --simulate (a private virtual card for this\n"
                                "command), or run 'tqx5903 sim --card 0' in another terminal and try again."
                              : "tqx5903 list shows them.";
}

}  // namespace

CardSession::CardSession(const CardChoice& choice) : choice_(choice), simulation_(choice) {
    if (choice.physicalId) {
        handle_ = TQX5903_CreateDeviceEx(*choice.physicalId);
        if (handle_ == TQX5903_INVALID_HANDLE) {
            LibraryFailure failure = LibraryFailure::capture("TQX5903_CreateDeviceEx");
            describeAbsence(failure, "no card with physical ID " + std::to_string(*choice.physicalId));
            throw LibraryError(failure);
        }
    } else {
        handle_ = TQX5903_CreateDevice(choice.logicalId.value_or(0));
        // 0 means the card refused its configuration: no card either.
        if (handle_ == TQX5903_INVALID_HANDLE || handle_ == nullptr) {
            const bool absent = handle_ == TQX5903_INVALID_HANDLE;
            handle_ = TQX5903_INVALID_HANDLE;
            LibraryFailure failure = LibraryFailure::capture("TQX5903_CreateDevice");
            const std::string card = "card " + std::to_string(choice.logicalId.value_or(0));
            if (absent && failure.lastError == kErrorBusy) describeAbsence(failure, card + " is in use by another program");
            else if (absent && failure.lastError == kErrorAccessDenied)
                describeAbsence(failure, card + " may not be opened by this user");
            else if (absent) describeAbsence(failure, "no " + card);
            else failure.headline = card + " refuses its configuration (it is there, but cannot be used)";
            throw LibraryError(failure);
        }
    }
}

CardSession::~CardSession() {
    if (handle_ != TQX5903_INVALID_HANDLE) TQX5903_ReleaseDevice(handle_);
}

void CardSession::release() {
    if (handle_ == TQX5903_INVALID_HANDLE) return;
    require(TQX5903_ReleaseDevice(handle_), "TQX5903_ReleaseDevice");
    handle_ = TQX5903_INVALID_HANDLE;
}

}  // namespace tqx::tool
