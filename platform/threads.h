// Threads that run a caller's routine: created held back, let go, ended
// from outside, and given up.
//
// A thread starts held at its gate and runs its routine only once resumed.
// Once it has ended (its routine returned, or it was ended from outside) it
// holds nothing of the system any more, no stack and no descriptor: only a
// small record with its state and exit code stays until releaseThread(), so
// a program that never releases its handles does not run out of either. A
// thread held at its gate keeps only what it needs to start.
// Its exit code reads kErrorStillActive (259) until the routine has
// returned; a thread ended from outside keeps 259 for good.
//
// A thread still held at its gate ends simply by passing it without running
// the routine. A running thread is ended by asynchronous cancellation: it
// stops a thread that is busy computing as well as one blocked in a system
// call.
// It is as unsafe as any forcible end of a thread: a lock the thread holds
// (its own mutexes, or the C library's inside malloc or stdio) stays held,
// C++ destructors and cleanup code in the routine may be skipped, and memory
// it owned is not freed. A routine that disables cancellation or blocks the
// C library's cancellation signal is not ended until it allows it again.
//
// Thread safety: every function may be called from any thread. Calls on one
// Thread from several threads at once are allowed, except that
// releaseThread() must not run while another call on the same Thread does.
#pragma once

#include <cstdint>

#include "TQX5903.h"

// Marks a function whose own frame an end from outside may unwind at any of
// its instructions: the library's entry and exit steps and a thread's start
// function. Sanitizer instrumentation would add calls and cleanups to such a
// frame that unwinding cannot pass from the middle (it would end the
// process), so these few frames go without it.
#if defined(__GNUC__) && !defined(_WIN32)
#define TQX_THREAD_END_FRAME __attribute__((no_sanitize("thread", "address", "undefined")))
#else
#define TQX_THREAD_END_FRAME
#endif

namespace tqx::platform {

// The caller's routine, in the calling convention of the library's functions
// (the operating system's thread-routine form on Windows).
using ThreadRoutine = TQX5903_THREAD_ROUTINE;

class Thread;  // opaque; owned by the caller until releaseThread()

// Creates a thread with the default stack size that will call
// routine(argument) once resumed. Null, with the last-error value set, when
// no thread could be created.
Thread* createHeldThread(ThreadRoutine routine, void* argument) noexcept;

// Lets a held thread run. False when it was already resumed or has ended.
bool resumeThread(Thread* thread) noexcept;

// The thread's exit code: the routine's result once it has returned,
// 259 while it is held or running and after it was ended from outside.
std::uint32_t threadExitCode(const Thread* thread) noexcept;

// True once the thread has finished, by returning or by being ended.
bool threadHasEnded(const Thread* thread) noexcept;

// Ends the thread from outside, leaving its exit code at 259, and waits up
// to `waitMs` for it to be gone. True when it has ended (also when it had
// already ended by itself, whose exit code is then kept); false when it is
// still running after the wait (its cancellation stays pending) with the
// last-error value 1460 (timeout), and false with 50 (not supported) when a
// thread asks to end itself: its own routine would have to be unwound
// through the library's frames.
bool terminateThread(Thread* thread, std::uint32_t waitMs) noexcept;

// Every exported function of the library runs between holdThreadEnd() and
// allowThreadEnd(): an end from outside that comes while the thread is
// inside the library is only marked, and takes effect when the outermost
// call of the library returns to the routine. Ended inside, the thread
// would leave the library's locks held and its records half written, and
// the unwinding could not pass the library's frames (it would abort the
// process). The library's own waits that could last (for an event, for a
// console key) give up when their thread is ended, so such a call returns at
// once; a thread inside any other library call (one blocked in the driver)
// ends when that call returns.
//
// holdThreadEnd() gives the state to hand back to allowThreadEnd(). An end
// that comes while it is on its way in may still take effect inside it,
// unwinding through its callers' frames as below; it is not noexcept for
// that reason, and the same rule holds for its callers.
TQX_THREAD_END_FRAME int holdThreadEnd();
// Puts the state back. A thread that was ended meanwhile ends right here,
// unwinding through its callers' frames: call it only from a frame that may
// be unwound (not from a noexcept function or a destructor, nor from one
// with objects to destroy).
TQX_THREAD_END_FRAME void allowThreadEnd(int state);

// The handle a caller holds for a thread whose library handle is
// `libraryHandle`. Where the system's threads have handles of their own that
// callers use with the system's calls (Windows: ResumeThread,
// GetExitCodeThread, CloseHandle), it is the thread's system handle, listed
// so that libraryThreadHandle() finds `libraryHandle` from it; elsewhere it is
// `libraryHandle` itself. 0, with the last-error value set, when the listing
// failed (out of memory); the thread is then still the caller's to release.
std::uintptr_t callerThreadHandle(Thread* thread, std::uintptr_t libraryHandle) noexcept;

// The library handle behind a handle a caller holds, as callerThreadHandle()
// gave it out; 0 for anything else: a handle it never gave out, one whose
// thread was released, or one the caller closed itself and the system has
// given to another object since. Never reads through the handle.
std::uintptr_t libraryThreadHandle(std::uintptr_t callerHandle) noexcept;

// Gives up the caller's hold on the thread. A thread still running its
// routine goes on and frees its own resources when it ends; a thread never
// resumed can no longer run and is ended at once (it has not run any of the
// routine). A thread past its routine, or never resumed, is waited for until
// it is gone, which takes no longer than its last few steps.
void releaseThread(Thread* thread) noexcept;

}  // namespace tqx::platform
