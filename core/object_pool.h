// Stable storage for the objects whose addresses the library hands out as
// handles (devices, file objects, threads).
//
// A handle from a caller may be anything: a live object, one already
// released, a pointer into another program's memory, a small integer. The
// pool lets the library tell its own slots from everything else without
// reading memory it does not own: owns() compares the address with the
// pool's chunks only. Slots are recycled but their memory is never given back
// while the library is loaded, so a stale handle still points into a slot and
// the object's own "live" marker (for example the device signature, cleared
// at release) decides the rest.
//
// Thread safety: acquire(), release() and owns() may be called from any
// thread at the same time; owns() takes no lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tqx::core {

template <class T, std::size_t kChunkSize = 64, std::size_t kMaxChunks = 256>
class ObjectPool {
public:
    ObjectPool() = default;
    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;
    ~ObjectPool() {
        for (auto& chunk : chunks_) delete[] chunk.load(std::memory_order_relaxed);
    }

    // A free slot (default-constructed the first time, as left by release()
    // afterwards), or null when the pool is exhausted or memory ran out.
    T* acquire() noexcept {
        std::lock_guard lock(mutex_);
        if (free_.empty() && !grow()) return nullptr;
        T* slot = free_.back();
        free_.pop_back();
        return slot;
    }

    // Returns a slot to the pool. The caller has already marked it dead.
    void release(T* slot) noexcept {
        if (slot == nullptr) return;
        std::lock_guard lock(mutex_);
        free_.push_back(slot);  // capacity reserved by grow(): cannot throw
    }

    // True when `address` is exactly the address of one of the pool's slots.
    bool owns(const void* address) const noexcept {
        const auto a = reinterpret_cast<std::uintptr_t>(address);
        for (const auto& chunk : chunks_) {
            T* base = chunk.load(std::memory_order_acquire);
            if (base == nullptr) return false;
            const auto b = reinterpret_cast<std::uintptr_t>(base);
            if (a >= b && a < b + sizeof(T) * kChunkSize && (a - b) % sizeof(T) == 0) return true;
        }
        return false;
    }

private:
    bool grow() noexcept {
        for (auto& chunk : chunks_) {
            if (chunk.load(std::memory_order_relaxed) != nullptr) continue;
            try {
                free_.reserve(free_.size() + capacity() + kChunkSize);
                T* base = new T[kChunkSize];
                for (std::size_t i = kChunkSize; i-- > 0;) free_.push_back(base + i);
                chunk.store(base, std::memory_order_release);
                return true;
            } catch (...) {
                return false;
            }
        }
        return false;
    }

    std::size_t capacity() const noexcept {
        std::size_t n = 0;
        for (const auto& chunk : chunks_)
            if (chunk.load(std::memory_order_relaxed) != nullptr) n += kChunkSize;
        return n;
    }

    std::mutex mutex_;
    std::vector<T*> free_;  // guarded by mutex_
    std::array<std::atomic<T*>, kMaxChunks> chunks_{};
};

}  // namespace tqx::core
