// Auto-reset events: set by anyone, let exactly one waiter through per
// setting, then unset again; created unset.
//
// An event's handle is the platform's own descriptor for it, so that callers
// can wait for it with their own means. On Linux it is a non-blocking
// eventfd descriptor: poll it for POLLIN and read its 8-byte counter to take
// the event (a read that finds it unset fails with EAGAIN); writing an 8-byte
// 1 sets it. Setting it again before anyone took it leaves it set once.
// A handle is never 0.
//
// Only the library's own live events are acted on: a handle that this
// module did not create, or one already closed, is refused by every
// operation with the last-error value 6 (invalid handle), and nothing else
// that now carries the same number is read, written or closed.
//
// Thread safety: every function may be called from any thread; several
// threads may set and wait for one event at the same time. An event must not
// be closed while another call on it is running.
#pragma once

#include <cstdint>

namespace tqx::platform {

using EventHandle = std::uintptr_t;

// A new unset event, or 0 with the last-error value set.
EventHandle createEvent() noexcept;

// Sets the event. False for a handle that is not one of ours.
bool setEvent(EventHandle event) noexcept;

enum class WaitResult { Signalled, TimedOut, Failed };

// Waits until the event is set and takes it (unsetting it), for at most
// timeoutMs milliseconds, or for ever when timeoutMs is negative. TimedOut
// leaves the last-error value 1460; Failed leaves the failure's code.
WaitResult waitEvent(EventHandle event, std::int32_t timeoutMs) noexcept;

// Closes one of our events. False, closing nothing, for any other handle.
bool closeEvent(EventHandle event) noexcept;

}  // namespace tqx::platform
