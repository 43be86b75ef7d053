// Threads on Windows: CreateThread in the suspended state, resumed with
// ResumeThread, ended from outside with TerminateThread, their exit code read
// with GetExitCodeThread (259, STILL_ACTIVE, while they run).
//
// Callers hold the system's own thread handle, as Windows programs of this
// card expect: they may resume the thread with ResumeThread, read its exit
// code with GetExitCodeThread and close the handle with CloseHandle, as well
// as use the library's functions on it. The library lists the handles it
// gave out with their library handles, so that anything else is refused
// without being used. A handle the caller closed itself may be given to
// another object by the system; the listing then no longer takes it for the
// thread (the number names another thread, or no thread at all), and once
// the system gives that number to a new thread of the library, the old
// entry is dropped: its record is then never reached again, and the library
// never closes or waits on the number for it.
//
// The thread starts in a small function of the library that runs the
// caller's routine and ends the thread with its result. A thread that has
// been let go holds a reference to the module the library lives in for as
// long as it lives (taken by the resume, or by the start function itself
// when its caller resumed it with ResumeThread), and gives it back only as
// it ends (FreeLibraryAndExitThread), so that a program that unloads the
// library while the thread still runs its routine does not see the thread
// return into unmapped code; the library then stays loaded until the last
// such thread is gone. A thread ended from outside never gives its
// reference back, and the library then stays loaded until the process ends.
// A thread still held takes no reference: unloading the library with it is
// an ordinary unload, which ends it.
//
// A thread released or ended before it ever ran is ended in its own
// start-up: a user APC queued while it is still suspended runs there, before
// its start function, and ExitThread (the system's, not the library's code)
// ends it, so it never enters the library, which may be going away (the
// unload ends held threads under the loader's lock, where their start-up
// waits until the unload is done). It is not terminated while suspended,
// which 32-bit Wine does not survive reliably. A thread that its caller
// resumed before it reached its start function is let go instead with a
// note to end there at once, without running the routine.
//
// An end from outside of a thread that runs the caller's code is the
// system's forcible one, TerminateThread, with the usual consequences for
// that code (a lock it holds stays held, nothing is cleaned up). The thread
// is suspended while the library looks where it is, so that it cannot enter
// the library meanwhile. A thread inside a call of the library (or in the
// library's own first or last steps) is not terminated there, which would
// leave the library's locks held and its objects referenced for good: the
// end is marked, and the thread ends itself (ExitThread, exit code 259) as
// its outermost call of the library returns to its routine. The library's
// event waits give up when their thread's end is asked for.
#include "platform/threads.h"

#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/errors.h"
#include "platform/windows/thread_end.h"
#include "platform/windows/win32.h"

namespace tqx::platform {

class Thread {
public:
    HANDLE handle = nullptr;
    DWORD id = 0;
    ThreadRoutine routine = nullptr;
    void* argument = nullptr;
    HMODULE module = nullptr;  // the reference the thread gives back as it ends
    std::atomic<int> holders{2};  // the caller's handle and the thread itself
    std::uintptr_t libraryHandle = 0;

    std::mutex mutex;
    bool resumed = false;   // guarded by mutex: resumed by the library
    bool started = false;   // guarded by mutex: it reached its start function
    bool endUnrun = false;  // guarded by mutex: let go only to end, without the routine
    bool endsInStartUp = false;  // guarded by mutex: ends before its start function

    // Read by the ending thread too. The calls of the library the thread is
    // inside; 1 also in the library's own steps before and after the routine.
    std::atomic<int> depth{1};
    std::atomic<bool> endAsked{false};
    std::atomic<HANDLE> endEvent{nullptr};  // made by the first wait that needs it

    bool listed = false;    // guarded by the listing's mutex
    bool handleLost = false;  // guarded by the listing's mutex: closed by the caller, number reused

    ~Thread() {
        if (HANDLE e = endEvent.load()) CloseHandle(e);
    }
};

namespace {

// The system handles given out to callers, each with its thread.
class ThreadListing {
public:
    bool add(Thread* thread) {
        std::lock_guard lock(mutex_);
        auto [entry, added] = live_.try_emplace(key(thread->handle), thread);
        if (!added) {
            // The system hands out no live handle twice: the listed thread's
            // handle was closed by its caller.
            entry->second->listed = false;
            entry->second->handleLost = true;
            entry->second = thread;
        }
        thread->listed = true;
        return true;
    }

    std::uintptr_t find(std::uintptr_t handle) {
        std::lock_guard lock(mutex_);
        const auto entry = live_.find(handle);
        if (entry == live_.end()) return 0;
        const Thread* thread = entry->second;
        // Still the same thread, not a number the system reused after the
        // caller closed the handle.
        if (GetThreadId(thread->handle) != thread->id) return 0;
        return thread->libraryHandle;
    }

    // Unlists the thread; false when its caller closed its handle: the
    // number may name another object by now (one of the caller's, at the
    // unload), which must be neither closed nor resumed nor waited for.
    bool remove(Thread* thread) {
        std::lock_guard lock(mutex_);
        if (thread->listed) live_.erase(key(thread->handle));
        thread->listed = false;
        return !thread->handleLost && GetThreadId(thread->handle) == thread->id;
    }

private:
    static std::uintptr_t key(HANDLE h) { return reinterpret_cast<std::uintptr_t>(h); }

    std::mutex mutex_;
    std::unordered_map<std::uintptr_t, Thread*> live_;  // guarded by mutex_
};

// Never destroyed: a thread may still be released while the process exits.
ThreadListing& listing() {
    static auto* l = new ThreadListing;
    return *l;
}

void letGo(Thread* thread) noexcept {
    if (thread->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete thread;
}

// The library's thread that the calling thread is, or null. Read through
// currentThread() only.
thread_local Thread* tCurrent = nullptr;

// tCurrent, leaving the last-error value alone (the C runtime's thread-local
// storage may clear it).
Thread* currentThread() noexcept {
    const DWORD error = GetLastError();
    Thread* thread = tCurrent;
    SetLastError(error);
    return thread;
}

bool hasEnded(HANDLE handle) noexcept { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }

DWORD WINAPI threadStart(void* record);

// A reference to the library's module, or null.
HMODULE takeLibraryReference() noexcept {
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&threadStart), &module);
    return module;
}

DWORD WINAPI threadStart(void* record) {
    auto* thread = static_cast<Thread*>(record);
    const ThreadRoutine routine = thread->routine;
    void* const argument = thread->argument;
    // Taken before the record's lock: the loader's lock is never taken
    // while that one is held.
    HMODULE own = takeLibraryReference();
    HMODULE module = nullptr;
    bool run = false;
    {
        std::lock_guard lock(thread->mutex);
        thread->started = true;
        run = !thread->endUnrun;
        if (thread->module == nullptr) std::swap(thread->module, own);
        module = thread->module;
    }
    if (own != nullptr) FreeLibrary(own);  // the resume took one already
    tCurrent = thread;
    // Into the routine: from here an end from outside is the forcible one.
    if (thread->depth.fetch_sub(1) == 1 && thread->endAsked.load()) run = false;
    const DWORD code = run ? routine(argument) : kErrorStillActive;
    thread->depth.store(1);  // its last steps are the library's own
    tCurrent = nullptr;
    letGo(thread);
    if (module != nullptr) FreeLibraryAndExitThread(module, code);
    return code;
}

// The calling thread, asked to end while inside the library, ends as its
// outermost call returns. Its own share of the record goes with it.
[[noreturn]] void endFromOutside(Thread* thread) noexcept {
    thread->depth.store(1);  // its last steps are the library's own
    HMODULE const module = thread->module;
    tCurrent = nullptr;
    letGo(thread);
    if (module != nullptr) FreeLibraryAndExitThread(module, kErrorStillActive);
    ExitThread(kErrorStillActive);
}

// Ends a started thread: at once when it runs its caller's code, else by
// asking it to end as it leaves the library. False when that fails.
// REQUIRES: mutex held, started.
bool endStarted(Thread* thread, DWORD exitCode) noexcept {
    if (SuspendThread(thread->handle) == static_cast<DWORD>(-1)) return hasEnded(thread->handle);
    // The suspension has taken effect once the thread's context can be read.
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    GetThreadContext(thread->handle, &context);
    if (thread->depth.load() == 0) {
        if (!TerminateThread(thread->handle, exitCode)) {
            const DWORD error = GetLastError();
            ResumeThread(thread->handle);
            SetLastError(error);
            return false;
        }
        letGo(thread);  // its share: it never reaches its end; the caller's remains
        return true;
    }
    thread->endAsked.store(true);
    ResumeThread(thread->handle);
    if (HANDLE e = thread->endEvent.load()) SetEvent(e);
    return true;
}

// Ends a thread that has never been let go in its start-up, before its
// start function (see the top of this file); its own share of the record is
// given up here, since it never reaches the start function. False when it
// had been let go already (by its caller with ResumeThread) and must be
// ended at its start function instead.
// REQUIRES: mutex held, !started.
bool endBeforeItRuns(Thread* thread) noexcept {
    const DWORD previous = SuspendThread(thread->handle);
    if (previous == static_cast<DWORD>(-1)) return false;
    // ExitThread fits the APC's form: one pointer-sized argument, read as
    // the exit code, in the system's calling convention.
    const auto exitThread = reinterpret_cast<PAPCFUNC>(reinterpret_cast<void (*)()>(&ExitThread));
    const bool ends = previous >= 1 && QueueUserAPC(exitThread, thread->handle, kErrorStillActive) != 0;
    if (ends) ResumeThread(thread->handle);  // the suspension it was made with
    ResumeThread(thread->handle);            // this function's own
    if (ends) {
        thread->endUnrun = thread->endsInStartUp = true;
        thread->resumed = true;
        letGo(thread);  // the caller's share remains
    }
    return ends;
}

// Lets a thread that has not reached its start function go, to end: in its
// start-up when it was never let go, else at its start function.
// REQUIRES: mutex held, !started.
void endUnstarted(Thread* thread) noexcept {
    if (endBeforeItRuns(thread)) return;
    thread->endUnrun = true;
    thread->resumed = true;
    ResumeThread(thread->handle);
}

}  // namespace

Thread* createHeldThread(ThreadRoutine routine, void* argument) noexcept {
    if (routine == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* thread = new (std::nothrow) Thread;
    if (thread == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    thread->routine = routine;
    thread->argument = argument;
    thread->handle = CreateThread(nullptr, 0, threadStart, thread, CREATE_SUSPENDED, &thread->id);
    if (thread->handle == nullptr) {
        const DWORD error = GetLastError();
        delete thread;
        SetLastError(error);
        return nullptr;
    }
    return thread;
}

bool resumeThread(Thread* thread) noexcept {
    // The thread's reference, taken before it runs (and before the record's
    // lock); given back when it is not needed.
    HMODULE reference = takeLibraryReference();
    bool resumed = false;
    {
        std::lock_guard lock(thread->mutex);
        if (thread->endUnrun || hasEnded(thread->handle)) {
            SetLastError(ERROR_INVALID_PARAMETER);
        } else if (thread->resumed) {
            resumed = true;
        } else {
            if (thread->module == nullptr && !thread->started) std::swap(thread->module, reference);
            if (ResumeThread(thread->handle) != static_cast<DWORD>(-1)) {
                thread->resumed = resumed = true;
            } else if (reference == nullptr && !thread->started) {
                std::swap(thread->module, reference);
            }
        }
    }
    if (reference != nullptr) {
        const DWORD error = GetLastError();
        FreeLibrary(reference);
        SetLastError(error);
    }
    return resumed;
}

std::uint32_t threadExitCode(const Thread* thread) noexcept {
    DWORD code = kErrorStillActive;
    GetExitCodeThread(thread->handle, &code);
    return code;
}

bool threadHasEnded(const Thread* thread) noexcept { return hasEnded(thread->handle); }

bool terminateThread(Thread* thread, std::uint32_t waitMs) noexcept {
    std::unique_lock lock(thread->mutex);
    if (thread->id == GetCurrentThreadId()) {
        // A routine ends itself by returning; ending it here would cut through
        // the library's own frames.
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    DWORD status = 0;
    if (!GetExitCodeThread(thread->handle, &status)) return false;
    if (hasEnded(thread->handle)) return true;  // its own exit code stands
    if (!thread->started) {
        endUnstarted(thread);
    } else if (!endStarted(thread, status)) {
        return false;
    }
    lock.unlock();
    switch (WaitForSingleObject(thread->handle, waitMs)) {
        case WAIT_OBJECT_0: return true;
        case WAIT_TIMEOUT: SetLastError(ERROR_TIMEOUT); return false;
        default: return false;
    }
}

int holdThreadEnd() {
    if (Thread* thread = currentThread()) thread->depth.fetch_add(1);
    return 0;
}

void allowThreadEnd(int /*state*/) {
    Thread* thread = currentThread();
    if (thread != nullptr && thread->depth.fetch_sub(1) == 1 && thread->endAsked.load()) endFromOutside(thread);
}

HANDLE currentThreadEndEvent() noexcept {
    Thread* thread = currentThread();
    if (thread == nullptr) return nullptr;
    HANDLE e = thread->endEvent.load();
    if (e == nullptr) {
        HANDLE made = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (made == nullptr) return nullptr;
        if (thread->endEvent.compare_exchange_strong(e, made)) {
            e = made;
        } else {
            CloseHandle(made);
        }
    }
    // An end asked for before the event existed is not lost.
    if (thread->endAsked.load()) SetEvent(e);
    return e;
}

std::uintptr_t callerThreadHandle(Thread* thread, std::uintptr_t libraryHandle) noexcept {
    thread->libraryHandle = libraryHandle;
    try {
        listing().add(thread);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    return reinterpret_cast<std::uintptr_t>(thread->handle);
}

std::uintptr_t libraryThreadHandle(std::uintptr_t callerHandle) noexcept {
    if (callerHandle == 0) return 0;
    try {
        return listing().find(callerHandle);
    } catch (...) {
        return 0;
    }
}

void releaseThread(Thread* thread) noexcept {
    bool ownHandle = true;
    try {
        ownHandle = listing().remove(thread);
    } catch (...) {
    }
    if (ownHandle) {
        bool waitForEnd = false;
        {
            std::lock_guard lock(thread->mutex);
            // A thread still suspended can never be resumed once its handle
            // is gone: it ends in its start-up, without entering the library
            // (also at the unload, which must not wait for it). One already
            // resumed (by the library or with ResumeThread) goes on.
            if (!thread->started && !hasEnded(thread->handle) && !thread->endUnrun) endBeforeItRuns(thread);
            // One let go to end at its start function still runs the
            // library's code until it is gone.
            waitForEnd = thread->endUnrun && !thread->endsInStartUp;
        }
        if (waitForEnd) WaitForSingleObject(thread->handle, INFINITE);
        CloseHandle(thread->handle);
    }
    letGo(thread);
}

}  // namespace tqx::platform
