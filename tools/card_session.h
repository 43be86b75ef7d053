// The card a subcommand works on, open for as long as it runs.
//
// Thread safety: a CardSession belongs to one thread.
#pragma once

#include "TQX5903.h"
#include "tools/card_choice.h"
#include "tools/simulation.h"

namespace tqx::tool {

// An open card, released when the session ends.
class CardSession {
public:
    explicit CardSession(const CardChoice& choice);
    ~CardSession();
    CardSession(const CardSession&) = delete;
    CardSession& operator=(const CardSession&) = delete;

    TQX5903_HANDLE handle() const noexcept { return handle_; }
    const CardChoice& choice() const noexcept { return choice_; }

    // Releases the card now; a failure is reported as a LibraryError.
    void release();

private:
    CardChoice choice_;
    Simulation simulation_;
    TQX5903_HANDLE handle_ = TQX5903_INVALID_HANDLE;
};

}  // namespace tqx::tool
