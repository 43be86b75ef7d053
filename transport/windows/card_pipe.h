// Virtual cards on Windows: each card is a named pipe, and every driver
// request travels over a pipe instance as one framed exchange, framed as on
// the card sockets of Linux (wire/card_frames.h). This header is
// the one description of the names and the framing on Windows; the library's
// pipe transport and the card server (`tqx5903 sim`) include it and nothing
// else of each other.
//
// Names. The cards of one user's card place are the pipes
//   \\.\pipe\tqx5903-<place>-card-NN      NN = 00 .. 31, the server's order
// where <place> is a hash of the user's local application-data directory
// (%LOCALAPPDATA%), so that programs with another such directory (tests)
// have cards of their own. The pipes admit only the user who made them
// (their access list names that user alone, remote clients are refused),
// and a client checks that the server of the pipe it opened runs as itself,
// so a pipe planted under that name by someone else is not a card.
//
// One request: the client writes RequestHeader, inLength bytes of the input
// buffer, and for "direct, in" requests outLength bytes of the output buffer;
// the card answers with AnswerHeader frames as on Linux: kData frames for the
// output buffer, ended by one kDataLast or one kDone frame. One exchange at
// a time per pipe instance; a client opens several instances for requests
// outstanding at once.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wire/card_frames.h"
#include "platform/windows/win32.h"

namespace tqx::platform::cardpipe {

inline constexpr int kMaxCards = 32;

// The pipe name of the card at a server's position 0..kMaxCards-1 in the
// calling user's card place.
std::string pipeName(int position);

// The names of the cards present now, in position order.
std::vector<std::string> presentCards();

// A security descriptor that admits the calling user alone, for the
// server's pipes. Null with the last error set on failure; LocalFree it.
PSECURITY_DESCRIPTOR userOnlySecurity();

// True when the process at the server end of `pipe` runs as the calling user.
bool serverIsThisUser(HANDLE pipe);

// ---- Framing --------------------------------------------------------------
using namespace tqx::platform::cardframe;  // the framing, under this namespace too

// Exact reads and whole writes on a pipe handle opened with
// FILE_FLAG_OVERLAPPED. False, with the last error set, when the pipe broke
// or the operation failed; with 121 (ERROR_SEM_TIMEOUT) when no byte moved
// for `timeoutMs`, or when `deadline` (a GetTickCount64 value) passed
// before every byte moved, the operation then cancelled (the exchange on
// that instance is lost, and the instance is to be closed).
inline constexpr ULONGLONG kNoDeadline = ~ULONGLONG{0};
bool readExactly(HANDLE pipe, void* buffer, std::size_t length, DWORD timeoutMs = INFINITE,
                 ULONGLONG deadline = kNoDeadline);
bool writeAll(HANDLE pipe, const void* buffer, std::size_t length, DWORD timeoutMs = INFINITE,
              ULONGLONG deadline = kNoDeadline);

}  // namespace tqx::platform::cardpipe
