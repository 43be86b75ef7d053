// Events on Linux: eventfd descriptors in counter mode (not semaphore mode),
// so that one read takes the whole count and a setting counts once however
// often it was repeated. Waiters poll and then try a non-blocking read: when
// several wake for one setting, the first read takes it and the others find
// it unset and go back to waiting.
//
// The module keeps the numbers of the descriptors it created and has not
// closed, each with the identity (device and inode) it had when created and
// the number of waits using it: a release while waits run marks the event
// and wakes them, and the last of them closes the descriptor. A
// number that is not in the list, or whose descriptor is no longer an eventfd
// (the caller closed it and the number went to a file or socket), is not
// touched. Every eventfd of the system shares one inode, so a number that the
// caller closed behind our back and that went to another eventfd cannot be
// told apart; a caller closes events with closeEvent() only.
#include "platform/events.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "platform/linux/errors.h"
#include "platform/linux/thread_end.h"
#include "platform/system.h"

namespace tqx::platform {

namespace {

struct Identity {
    dev_t device;
    ino_t inode;
};

// One event the module made. Its descriptor stays open, and its number
// therefore taken, until the event is closed and no call uses it any more:
// a call that is running while another thread closes the event still works
// on this descriptor, never on a later file or socket given the same number.
struct Event {
    int fd = -1;
    Identity identity{};
    int users = 0;         // guarded by the registry's mutex: calls using fd
    bool closed = false;   // guarded by the registry's mutex: released by its owner
};

class EventRegistry {
public:
    void add(int fd, Identity identity) {
        std::lock_guard lock(mutex_);
        live_[fd] = Event{fd, identity, 0, false};
    }

    // Runs action(fd) under the registry's lock when `event` is one of ours;
    // otherwise sets the last-error value 6 and returns false.
    template <class Action>
    bool withLive(EventHandle event, Action&& action) noexcept {
        std::lock_guard lock(mutex_);
        Event* e = liveEvent(event);
        if (e == nullptr) {
            setLastError(kErrorInvalidHandle);
            return false;
        }
        return action(e->fd);
    }

    // Takes a use of `event` for a call that waits on it without the lock:
    // its descriptor, or -1 (last error 6) when it is not one of ours.
    int pin(EventHandle event) noexcept {
        std::lock_guard lock(mutex_);
        Event* e = liveEvent(event);
        if (e == nullptr) {
            setLastError(kErrorInvalidHandle);
            return -1;
        }
        ++e->users;
        return e->fd;
    }

    // True once the event of a pinned descriptor was closed by its owner.
    bool closed(int fd) noexcept {
        std::lock_guard lock(mutex_);
        const auto it = live_.find(fd);
        return it == live_.end() || it->second.closed;
    }

    // Gives a use back; the last use of a closed event closes its descriptor.
    void unpin(int fd) noexcept {
        std::lock_guard lock(mutex_);
        const auto it = live_.find(fd);
        if (it == live_.end()) return;
        if (--it->second.users == 0 && it->second.closed) {
            live_.erase(it);
            ::close(fd);
        }
    }

    bool remove(EventHandle event) noexcept {
        std::lock_guard lock(mutex_);
        Event* e = liveEvent(event);
        if (e == nullptr) {
            setLastError(kErrorInvalidHandle);
            return false;
        }
        const int fd = e->fd;
        if (e->users > 0) {
            // Waits are running on it: they see the mark as soon as the
            // descriptor reads ready, give up, and the last one closes it.
            e->closed = true;
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
            return true;
        }
        live_.erase(fd);
        // Linux frees the number even when close reports an error.
        if (::close(fd) != 0 && errno != EINTR) {
            setLastErrorFromErrno(errno);
            return false;
        }
        return true;
    }

private:
    // The event behind `event` when it is ours, not closed, and still the
    // same eventfd; else null. Requires mutex_.
    Event* liveEvent(EventHandle event) noexcept {
        if (event == 0 || event > static_cast<EventHandle>(INT32_MAX)) return nullptr;
        const int fd = static_cast<int>(event);
        const auto it = live_.find(fd);
        if (it == live_.end() || it->second.closed) return nullptr;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_dev != it->second.identity.device ||
            st.st_ino != it->second.identity.inode)
            return nullptr;
        return &it->second;
    }

    std::mutex mutex_;
    std::unordered_map<int, Event> live_;  // guarded by mutex_
};

EventRegistry& registry() {
    static EventRegistry instance;
    return instance;
}

std::int64_t nowMs() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace

EventHandle createEvent() noexcept {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return 0;
    }
    if (fd == 0) {
        // Standard input was closed; 0 stands for "no event", so move it.
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        const int e = errno;
        ::close(fd);
        if (moved < 0) {
            setLastErrorFromErrno(e);
            return 0;
        }
        fd = moved;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        setLastErrorFromErrno(errno);
        ::close(fd);
        return 0;
    }
    try {
        registry().add(fd, {st.st_dev, st.st_ino});
    } catch (...) {
        ::close(fd);
        setLastError(kErrorNotEnoughMemory);
        return 0;
    }
    return static_cast<EventHandle>(fd);
}

bool setEvent(EventHandle event) noexcept {
    return registry().withLive(event, [](int fd) {
        const std::uint64_t one = 1;
        ssize_t n;
        do {
            n = ::write(fd, &one, sizeof one);
        } while (n < 0 && errno == EINTR);
        // EAGAIN: the counter is at its maximum, which is set all the same.
        if (n == sizeof one || (n < 0 && errno == EAGAIN)) return true;
        setLastErrorFromErrno(n < 0 ? errno : EIO);
        return false;
    });
}

namespace {

// The wait itself, on a pinned descriptor.
WaitResult waitPinned(int fd, std::int32_t timeoutMs) noexcept {
    const std::int64_t deadline = timeoutMs < 0 ? 0 : nowMs() + timeoutMs;
    for (;;) {
        // A release while the wait runs ends it; the release makes the
        // descriptor read ready so that the poll below returns.
        if (registry().closed(fd)) {
            setLastError(kErrorInvalidHandle);
            return WaitResult::Failed;
        }
        std::uint64_t count = 0;
        const ssize_t n = ::read(fd, &count, sizeof count);
        if (n == sizeof count) {
            if (!registry().closed(fd)) return WaitResult::Signalled;
            setLastError(kErrorInvalidHandle);
            return WaitResult::Failed;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            setLastErrorFromErrno(errno);
            return WaitResult::Failed;
        }
        int wait = -1;
        if (timeoutMs >= 0) {
            const std::int64_t left = deadline - nowMs();
            if (left <= 0) break;
            wait = static_cast<int>(left);
        }
        // A thread of the library that is being ended gives up the wait.
        pollfd p[2] = {{fd, POLLIN, 0}, {currentThreadEndDescriptor(), POLLIN, 0}};
        const int rc = ::poll(p, p[1].fd >= 0 ? 2 : 1, wait);
        if (rc < 0 && errno != EINTR) {
            setLastErrorFromErrno(errno);
            return WaitResult::Failed;
        }
        if (rc > 0 && (p[0].revents & POLLNVAL) != 0) {
            setLastError(kErrorInvalidHandle);
            return WaitResult::Failed;
        }
        if (rc > 0 && (p[1].revents & POLLIN) != 0) {
            setLastError(kErrorOperationAborted);
            return WaitResult::Failed;
        }
    }
    setLastError(kErrorTimeout);
    return WaitResult::TimedOut;
}

}  // namespace

WaitResult waitEvent(EventHandle event, std::int32_t timeoutMs) noexcept {
    const int fd = registry().pin(event);
    if (fd < 0) return WaitResult::Failed;
    const WaitResult result = waitPinned(fd, timeoutMs);
    const std::uint32_t error = lastError();
    registry().unpin(fd);
    setLastError(error);
    return result;
}

bool closeEvent(EventHandle event) noexcept { return registry().remove(event); }

}  // namespace tqx::platform
