#include "tools/card_session.h"

#include "tools/errors.h"

namespace tqx::tool {

CardSession::CardSession(const CardChoice& choice) : choice_(choice), simulation_(choice) {
    if (choice.physicalId) {
        handle_ = TQX5903_CreateDeviceEx(*choice.physicalId);
        if (handle_ == TQX5903_INVALID_HANDLE) {
            LibraryFailure failure = LibraryFailure::capture("TQX5903_CreateDeviceEx");
            failure.hint = cardsPresentHint();
            throw LibraryError(failure);
        }
    } else {
        handle_ = TQX5903_CreateDevice(choice.logicalId.value_or(0));
        // 0 means the card refused its configuration: no card either.
        if (handle_ == TQX5903_INVALID_HANDLE || handle_ == nullptr) {
            const bool absent = handle_ == TQX5903_INVALID_HANDLE;
            handle_ = TQX5903_INVALID_HANDLE;
            LibraryFailure failure = LibraryFailure::capture("TQX5903_CreateDevice");
            if (absent) failure.hint = cardsPresentHint();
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
