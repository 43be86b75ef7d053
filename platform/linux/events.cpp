// Events on Linux: eventfd descriptors in counter mode (not semaphore mode),
// so that one read takes the whole count and a setting counts once however
// often it was repeated. Waiters poll and then try a non-blocking read: when
// several wake for one setting, the first read takes it and the others find
// it unset and go back to waiting.
//
// The module keeps the numbers of the descriptors it created and has not
// closed, each with the identity (device and inode) it had when created. A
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

class EventRegistry {
public:
    void add(int fd, Identity identity) {
        std::lock_guard lock(mutex_);
        live_[fd] = identity;
    }

    // Runs action(fd) under the registry's lock when `event` is one of ours;
    // otherwise sets the last-error value 6 and returns false.
    template <class Action>
    bool withLive(EventHandle event, Action&& action) noexcept {
        std::lock_guard lock(mutex_);
        const int fd = liveDescriptor(event);
        if (fd < 0) {
            setLastError(kErrorInvalidHandle);
            return false;
        }
        return action(fd);
    }

    bool remove(EventHandle event) noexcept {
        std::lock_guard lock(mutex_);
        const int fd = liveDescriptor(event);
        if (fd < 0) {
            setLastError(kErrorInvalidHandle);
            return false;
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
    // The descriptor behind `event` when it is ours and still the same
    // eventfd, else -1. Requires mutex_.
    int liveDescriptor(EventHandle event) const noexcept {
        if (event == 0 || event > static_cast<EventHandle>(INT32_MAX)) return -1;
        const int fd = static_cast<int>(event);
        const auto it = live_.find(fd);
        if (it == live_.end()) return -1;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_dev != it->second.device || st.st_ino != it->second.inode)
            return -1;
        return fd;
    }

    std::mutex mutex_;
    std::unordered_map<int, Identity> live_;  // guarded by mutex_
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

WaitResult waitEvent(EventHandle event, std::int32_t timeoutMs) noexcept {
    int fd = -1;
    if (!registry().withLive(event, [&fd](int live) {
            fd = live;
            return true;
        }))
        return WaitResult::Failed;
    const std::int64_t deadline = timeoutMs < 0 ? 0 : nowMs() + timeoutMs;
    for (;;) {
        std::uint64_t count = 0;
        const ssize_t n = ::read(fd, &count, sizeof count);
        if (n == sizeof count) return WaitResult::Signalled;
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

bool closeEvent(EventHandle event) noexcept { return registry().remove(event); }

}  // namespace tqx::platform
