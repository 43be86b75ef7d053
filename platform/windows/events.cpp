// Events on Windows: Win32 auto-reset events (CreateEventA), unnamed, with
// default security, created unset. The handle is the system's own, so
// callers can wait for it with WaitForSingleObject. The library's live events
// are listed, so that a handle it did not create, or one already closed, is
// refused (last error 6) instead of acting on whatever object the system
// gave that number since. The check and the system call are one step under
// the list's lock, and a wait that runs without it keeps the event open
// until it returns (see Event below).
#include "platform/events.h"

#include <mutex>
#include <unordered_map>

#include "platform/windows/thread_end.h"
#include "platform/windows/win32.h"

namespace tqx::platform {

namespace {

HANDLE handleOf(EventHandle e) { return reinterpret_cast<HANDLE>(e); }

// One live event. Its handle stays open, so that the system cannot give its
// number to another object, until it is released and no wait uses it any
// more: a call running while another thread releases the event still acts
// on this event, never on a later object of the program's.
struct Event {
    int users = 0;            // calls using the handle without the lock
    bool released = false;    // released by its owner while calls ran
    HANDLE wake = nullptr;    // manual-reset, set by that release; made by the first wait
};

class EventRegistry {
public:
    bool add(EventHandle e) {
        std::lock_guard lock(mutex_);
        return live_.try_emplace(e).second;
    }

    bool set(EventHandle e) {
        if (!pin(e, false, nullptr)) return false;
        const bool ok = SetEvent(handleOf(e)) != 0;
        const DWORD error = GetLastError();
        unpin(e);
        SetLastError(error);
        return ok;
    }

    WaitResult wait(EventHandle e, DWORD timeout) {
        HANDLE wake = nullptr;
        if (!pin(e, timeout != 0, &wake)) return WaitResult::Failed;
        // A thread of the library that is being ended gives up the wait.
        HANDLE waits[3] = {handleOf(e), wake, currentThreadEndEvent()};
        DWORD rc;
        if (timeout == 0)
            rc = WaitForSingleObject(handleOf(e), 0);
        else
            rc = WaitForMultipleObjects(waits[2] != nullptr ? 3 : 2, waits, FALSE, timeout);
        const DWORD error = GetLastError();
        if (unpin(e)) {
            refuse();  // released meanwhile: the wait gives up
            return WaitResult::Failed;
        }
        switch (rc) {
            case WAIT_OBJECT_0: return WaitResult::Signalled;
            case WAIT_TIMEOUT: SetLastError(ERROR_TIMEOUT); return WaitResult::TimedOut;
            case WAIT_OBJECT_0 + 2: SetLastError(ERROR_OPERATION_ABORTED); return WaitResult::Failed;
            default: SetLastError(error); return WaitResult::Failed;
        }
    }

    bool release(EventHandle e) {
        std::lock_guard lock(mutex_);
        Event* event = live(e);
        if (event == nullptr) return refuse();
        if (event->users > 0) {
            // The calls see the mark as they return, and the last closes it.
            event->released = true;
            if (event->wake != nullptr) SetEvent(event->wake);
            return true;
        }
        return forget(e, *event);
    }

private:
    static bool refuse() {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }

    // Takes a use of the live event `e` (with its wake event for a wait that
    // waits); false, with last error 6, for anything else.
    bool pin(EventHandle e, bool waits, HANDLE* wake) {
        std::lock_guard lock(mutex_);
        Event* event = live(e);
        if (event == nullptr) return refuse();
        if (waits) {
            if (event->wake == nullptr) event->wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            if (event->wake == nullptr) return false;
            *wake = event->wake;
        }
        ++event->users;
        return true;
    }

    // Gives the use back; true when the event was released meanwhile (its
    // last use closes it).
    bool unpin(EventHandle e) {
        std::lock_guard lock(mutex_);
        const auto it = live_.find(e);
        if (it == live_.end()) return true;
        Event& event = it->second;
        const bool released = event.released;
        if (--event.users == 0 && released) forget(e, event);
        return released;
    }

    // The live event behind `e`, or null. Requires mutex_.
    Event* live(EventHandle e) {
        if (e == 0) return nullptr;
        const auto it = live_.find(e);
        return it == live_.end() || it->second.released ? nullptr : &it->second;
    }

    // Closes the event and drops it. Requires mutex_.
    bool forget(EventHandle e, Event& event) {
        if (event.wake != nullptr) CloseHandle(event.wake);
        live_.erase(e);
        return CloseHandle(handleOf(e)) != 0;
    }

    std::mutex mutex_;
    std::unordered_map<EventHandle, Event> live_;  // guarded by mutex_
};

// Never destroyed: a thread may still use an event while the process exits.
EventRegistry& registry() {
    static auto* r = new EventRegistry;
    return *r;
}

}  // namespace

EventHandle createEvent() noexcept {
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (h == nullptr) return 0;
    const auto e = reinterpret_cast<EventHandle>(h);
    try {
        registry().add(e);
    } catch (...) {
        CloseHandle(h);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    return e;
}

bool setEvent(EventHandle event) noexcept {
    try {
        return registry().set(event);
    } catch (...) {
        return false;
    }
}

WaitResult waitEvent(EventHandle event, std::int32_t timeoutMs) noexcept {
    try {
        return registry().wait(event, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    } catch (...) {
        return WaitResult::Failed;
    }
}

bool closeEvent(EventHandle event) noexcept {
    try {
        return registry().release(event);
    } catch (...) {
        return false;
    }
}

}  // namespace tqx::platform
