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
// at release) decides the rest. Released slots are reused oldest first, so a
// stale handle keeps failing the check for as long as possible before its
// slot is handed out again.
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
        if (freeCount_ == 0 && !grow()) return nullptr;
        T* slot = ring_[head_];
        head_ = (head_ + 1) % ring_.size();
        --freeCount_;
        return slot;
    }

    // Returns a slot to the pool. The caller has already marked it dead.
    void release(T* slot) noexcept {
        if (slot == nullptr) return;
        std::lock_guard lock(mutex_);
        ring_[(head_ + freeCount_) % ring_.size()] = slot;
        ++freeCount_;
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
    // Adds a chunk; called with no free slot left, so the ring is full of
    // nothing and can be rebuilt with just the new slots.
    bool grow() noexcept {
        for (auto& chunk : chunks_) {
            if (chunk.load(std::memory_order_relaxed) != nullptr) continue;
            try {
                std::vector<T*> ring(ring_.size() + kChunkSize);
                T* base = new T[kChunkSize];
                for (std::size_t i = 0; i < kChunkSize; ++i) ring[i] = base + i;
                ring_.swap(ring);
                head_ = 0;
                freeCount_ = kChunkSize;
                chunk.store(base, std::memory_order_release);
                return true;
            } catch (...) {
                return false;
            }
        }
        return false;
    }

    std::mutex mutex_;
    // Free slots in release order: freeCount_ entries from head_, wrapping.
    // The ring has room for every slot, so release() never allocates.
    std::vector<T*> ring_;  // guarded by mutex_
    std::size_t head_ = 0;       // guarded by mutex_
    std::size_t freeCount_ = 0;  // guarded by mutex_
    std::array<std::atomic<T*>, kMaxChunks> chunks_{};
};

}  // namespace tqx::core
