// How the library's own blocking waits learn that their thread is being
// ended from outside (platform/threads.h). While a thread runs library code
// its end is held off; a wait that could last (an event wait) also waits for
// the thread's end event and gives up when it is set, so that the library
// call returns and the thread ends at once.
#pragma once

#include "platform/windows/win32.h"

namespace tqx::platform {

// A manual-reset event that is set once an end of the calling thread was
// asked for, or null when the calling thread is not one made by
// createHeldThread(). Valid while the calling thread runs; never closed by
// the caller.
HANDLE currentThreadEndEvent() noexcept;

}  // namespace tqx::platform
