// How the library's own blocking waits learn that their thread is being
// ended from outside (platform/threads.h). While a thread runs library code
// its end is held off; a wait that could last (an event wait, a console key)
// also watches the thread's end descriptor and gives up when it becomes
// readable, so that the library call returns and the thread ends at once.
#pragma once

namespace tqx::platform {

// A descriptor that polls readable once an end of the calling thread was
// asked for, or -1 when the calling thread is not one made by
// createHeldThread(). Valid while the calling thread runs; never read or
// closed by the caller.
int currentThreadEndDescriptor() noexcept;

}  // namespace tqx::platform
