// A connection's idle resources (sockets, pipe instances, USB transfers),
// kept for the requests that follow so that a request in the usual case
// neither opens nor allocates anything. Any number of threads may take and
// keep at once; a burst of more concurrent requests than the pool holds
// leaves the extra resources to be disposed of by their callers.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "platform/thread_annotations.h"

namespace tqx::platform {

template <class T, std::size_t Capacity>
class IdlePool {
public:
    // The only allocation: the pool's room, made here.
    IdlePool() { idle_.reserve(Capacity); }
    IdlePool(const IdlePool&) = delete;
    IdlePool& operator=(const IdlePool&) = delete;

    // Moves an idle resource into `item`; false when none is idle.
    bool take(T& item) noexcept {
        MutexLock lock(mutex_);
        if (idle_.empty()) return false;
        item = std::move(idle_.back());
        idle_.pop_back();
        return true;
    }

    // Keeps `item` (moved from) for a later take; false, leaving `item` to
    // the caller, when the pool is full or closed.
    bool keep(T& item) noexcept {
        MutexLock lock(mutex_);
        if (closed_ || idle_.size() >= Capacity) return false;
        idle_.push_back(std::move(item));  // within the reserved room: no allocation
        return true;
    }

    // Closes the pool: `dispose` is called on each idle resource, and every
    // later keep is refused.
    template <class Dispose>
    void close(Dispose dispose) noexcept {
        MutexLock lock(mutex_);
        closed_ = true;
        for (T& item : idle_) dispose(item);
        idle_.clear();
    }

    bool closed() const noexcept {
        MutexLock lock(mutex_);
        return closed_;
    }

private:
    mutable Mutex mutex_;
    std::vector<T> idle_ GUARDED_BY(mutex_);
    bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace tqx::platform
