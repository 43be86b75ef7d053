// How an exported function is written: TQX_EXPORT on the definition, and the
// body run through exported() (or guarded(), which also turns an exception
// inside into the function's failure value, so that none ever crosses the
// library boundary).
//
// Both keep an end of the calling thread from outside (TQX5903_TerminateVBThread)
// out of the library's code: it takes effect once the body has returned
// (platform/threads.h).
#pragma once

#include "TQX5903.h"
#include "platform/threads.h"

// The calling convention comes from the public header. ELF platforms take the
// export table from the visibility of the definitions (and the version
// script); a Windows DLL takes it from its module-definition file alone.
#if defined(_WIN32)
#define TQX_EXPORT extern "C" TQX5903_CALL
#else
#define TQX_EXPORT extern "C" __attribute__((visibility("default"))) TQX_THREAD_END_FRAME
#endif

namespace tqx::api {

// Runs an exported function's body. Out of line, so that whatever the body
// needs to clean up (and any try block) stays in this frame, which runs only
// while an end of the thread is held off.
template <class Body>
[[gnu::noinline]] auto runBody(Body& body) noexcept -> decltype(body()) {
    return body();
}

// Not noexcept on purpose: a thread ended while inside ends at the
// allowThreadEnd() call, unwinding through this frame to the caller. An end
// that comes in the few instructions before holdThreadEnd() has taken effect
// or after allowThreadEnd() unwinds from there too, before the body has
// done anything or after it is done. So the frames around the body must
// hold nothing that unwinding would have to clean up: no object with a
// destructor, no try block and no noexcept function of their own (each
// would make unwinding from the middle of them end the process).
template <class Body>
TQX_THREAD_END_FRAME inline auto exported(Body&& body) -> decltype(body()) {
    const int state = platform::holdThreadEnd();
    auto result = runBody(body);
    platform::allowThreadEnd(state);
    return result;
}

template <class Result, class Body>
Result guardedBody(Result failure, Body& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

template <class Result, class Body>
TQX_THREAD_END_FRAME inline Result guarded(Result failure, Body&& body) {
    return exported([&]() noexcept { return guardedBody(failure, body); });
}

}  // namespace tqx::api
