// The busy flag: an atomic for the busy thread, a condition variable for the
// waiting one.
#include "platform/busy_flag.h"

#include <chrono>

namespace tqx::platform {

void BusyFlag::lower() noexcept {
    // Sequentially consistent with the waiter's count and check: either the
    // waiter sees the flag lowered, or this sees the waiter and wakes it.
    raised_.store(0, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) == 0) return;
    try {
        // Taking the lock orders the wake-up after a waiter's check, so that
        // it is not lost between the check and the sleep.
        { MutexLock lock(mutex_); }
        lowered_.notify_all();
    } catch (...) {
        // A waiter then wakes at its bound.
    }
}

bool BusyFlag::waitLowered(std::uint32_t timeoutMs) const noexcept {
    if (raised_.load(std::memory_order_acquire) == 0) return true;
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    bool lowered = false;
    try {
        MutexLock lock(mutex_);
        lowered = lowered_.wait_for(lock.forWait(), std::chrono::milliseconds(timeoutMs),
                                    [this] { return raised_.load(std::memory_order_seq_cst) == 0; });
    } catch (...) {
        lowered = raised_.load(std::memory_order_acquire) == 0;
    }
    waiters_.fetch_sub(1, std::memory_order_relaxed);
    return lowered;
}

}  // namespace tqx::platform
