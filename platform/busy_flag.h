// A flag that a thread raises while it is busy (waiting in a read, say) and
// that another thread may wait to see lowered, sleeping meanwhile and for a
// bounded time. Raising and lowering cost one atomic operation each while
// nobody waits; only a lowering with a waiter present takes the lock to wake
// it.
//
// Thread safety: every member may be called from any thread at any time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>

#include "platform/thread_annotations.h"

namespace tqx::platform {

class BusyFlag {
public:
    void raise() noexcept { raised_.store(1, std::memory_order_relaxed); }
    // Lowers the flag and wakes whoever waits for that. Release: a waiter
    // that sees the flag lowered also sees what the busy thread did before.
    void lower() noexcept;
    // 1 while raised, else 0.
    std::int32_t load() const noexcept { return raised_.load(std::memory_order_acquire); }

    // Returns once the flag is lowered (true) or `timeoutMs` has passed with
    // it raised (false).
    bool waitLowered(std::uint32_t timeoutMs) const noexcept;

private:
    std::atomic<std::int32_t> raised_{0};
    mutable std::atomic<std::int32_t> waiters_{0};
    mutable Mutex mutex_;
    mutable std::condition_variable lowered_;
};

}  // namespace tqx::platform
