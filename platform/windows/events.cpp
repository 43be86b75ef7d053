// Events on Windows: Win32 auto-reset events (CreateEventA), unnamed, with
// default security, created unset. The handle is the system's own, so
// callers can wait for it with WaitForSingleObject. The library's live events
// are listed, so that a handle it did not create, or one already closed, is
// refused (last error 6) instead of acting on whatever object the system
// gave that number since.
#include "platform/events.h"

#include <mutex>
#include <set>

#include "platform/windows/thread_end.h"
#include "platform/windows/win32.h"

namespace tqx::platform {

namespace {

class EventRegistry {
public:
    bool add(EventHandle e) {
        std::lock_guard lock(mutex_);
        return live_.insert(e).second;
    }
    bool contains(EventHandle e) {
        std::lock_guard lock(mutex_);
        return live_.count(e) != 0;
    }
    bool remove(EventHandle e) {
        std::lock_guard lock(mutex_);
        return live_.erase(e) != 0;
    }

private:
    std::mutex mutex_;
    std::set<EventHandle> live_;  // guarded by mutex_
};

// Never destroyed: a thread may still use an event while the process exits.
EventRegistry& registry() {
    static auto* r = new EventRegistry;
    return *r;
}

HANDLE handleOf(EventHandle e) { return reinterpret_cast<HANDLE>(e); }

bool ours(EventHandle e) {
    if (e != 0 && registry().contains(e)) return true;
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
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
        return ours(event) && SetEvent(handleOf(event)) != 0;
    } catch (...) {
        return false;
    }
}

WaitResult waitEvent(EventHandle event, std::int32_t timeoutMs) noexcept {
    try {
        if (!ours(event)) return WaitResult::Failed;
    } catch (...) {
        return WaitResult::Failed;
    }
    const DWORD timeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    // A thread of the library that is being ended gives up the wait.
    const HANDLE waits[2] = {handleOf(event), currentThreadEndEvent()};
    switch (WaitForMultipleObjects(waits[1] != nullptr ? 2 : 1, waits, FALSE, timeout)) {
        case WAIT_OBJECT_0: return WaitResult::Signalled;
        case WAIT_OBJECT_0 + 1: SetLastError(ERROR_OPERATION_ABORTED); return WaitResult::Failed;
        case WAIT_TIMEOUT: SetLastError(ERROR_TIMEOUT); return WaitResult::TimedOut;
        default: return WaitResult::Failed;
    }
}

bool closeEvent(EventHandle event) noexcept {
    try {
        if (event == 0 || !registry().remove(event)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
    } catch (...) {
        return false;
    }
    return CloseHandle(handleOf(event)) != 0;
}

}  // namespace tqx::platform
