// The one table behind every handle the library hands out: devices, file
// objects and threads.
//
// A handle is a number, not an address. It names a slot of its kind's
// table, the generation the slot had when the handle was issued, and the
// kind itself:
//
//   bits:  [ slot number | generation | kind ]
//   64-bit handles:  30 | 32 | 2        32-bit handles:  20 | 10 | 2
//
// The slot number counts from 1 and stops short of all ones, so a handle is
// never 0 and never all ones (the failure value of the create functions).
// Every use compares the handle's generation with the slot's; releasing a
// handle moves its slot to the next generation, so the released handle is
// refused from then on. A slot whose generation would come round to the one
// it started with is retired for good instead of being issued again: no
// handle value is ever issued twice while the library is loaded. On 64-bit
// handles a slot therefore serves 2^32 issues before it is retired; on
// 32-bit handles, 1024, and a table hands out at most 2^30 handles over the
// library's lifetime (each retired slot keeps a few bytes). The first
// generation of a table is drawn at random when the library is loaded, so a
// handle kept across an unload and a new load is refused too (all but
// certainly). Handles of one kind are refused by the tables of the others.
//
// A handle from a caller may be anything; find() reads only the table's own
// memory to judge it, and never reads through the handle.
//
// Lifetime. find() pins the slot: while a Ref lives, the object stays as it
// was and is not destroyed. retire() ends the handle: exactly one retire per
// issue succeeds, and find() refuses the handle from that moment. The object
// is destroyed (delete) by whichever lets go last, the retiring call or a
// call that was still using it; only then does the slot go back for reuse.
// No fixed limit on live objects other than memory (and 2^30 or 2^20 slots).
//
// Thread safety: issue(), find(), retire() and the Refs may be used from any
// thread at the same time. find() and dropping a Ref take no lock; issue()
// and the final release of an object take the table's lock briefly (never
// while an object is destroyed).
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "platform/system.h"
#include "platform/thread_annotations.h"

namespace tqx::core {

using HandleValue = std::uintptr_t;

// The kind of object a handle designates; two bits of every handle, the
// lowest. No kind is 0, so no handle is a multiple of 4: the system's own
// handles, which callers hold beside the library's (events, threads; every
// Windows handle is a multiple of 4), can never equal one of the library's.
enum class HandleKind : HandleValue { Device = 1, FileObject = 3, Thread = 2 };

// How a handle's bits are shared out. The default fits the platform's
// pointer width; tests use narrow generations to reach the wrap quickly.
struct HandleLayout {
    static constexpr unsigned kKindBits = 2;
    static constexpr unsigned kGenerationBits = sizeof(HandleValue) >= 8 ? 32 : 10;
};

template <class T, HandleKind kKind, class Layout = HandleLayout>
class HandleTable {
    static constexpr unsigned kBits = sizeof(HandleValue) * 8;
    static constexpr unsigned kKindBits = Layout::kKindBits;
    static constexpr unsigned kGenerationBits = Layout::kGenerationBits;
    static constexpr unsigned kSlotBits = kBits - kKindBits - kGenerationBits;
    static_assert(kGenerationBits >= 2 && kSlotBits >= 12 && kGenerationBits + 2 < kBits);
    static_assert(static_cast<HandleValue>(kKind) != 0 && static_cast<HandleValue>(kKind) < (HandleValue{1} << kKindBits));

    static constexpr HandleValue kGenerationMask = (HandleValue{1} << kGenerationBits) - 1;
    // A slot's state word: generation, then the live bit, then the pins.
    static constexpr HandleValue kLive = HandleValue{1} << kGenerationBits;
    static constexpr HandleValue kPinOne = kLive << 1;
    static constexpr HandleValue kMaxPins = ~HandleValue{0} >> (kGenerationBits + 1);

    // Slots come in chunks of kFirstChunk, 2 kFirstChunk, 4 kFirstChunk, ...
    // that are never moved or freed while the table exists.
    static constexpr unsigned kFirstChunkBits = 6;
    static constexpr HandleValue kFirstChunk = HandleValue{1} << kFirstChunkBits;
    static constexpr unsigned kChunks = kSlotBits - kFirstChunkBits;

    struct Slot {
        std::atomic<HandleValue> state{0};
        T* object = nullptr;       // from issue until the last user lets go
        HandleValue nextFree = 0;  // slot number of the next free slot; guarded by mutex_
    };

public:
    // A pin on a live object; empty when find() refused the handle.
    class Ref {
    public:
        Ref() noexcept = default;
        Ref(Ref&& other) noexcept
            : table_(std::exchange(other.table_, nullptr)), slot_(std::exchange(other.slot_, nullptr)) {}
        Ref& operator=(Ref&& other) noexcept {
            if (this != &other) {
                reset();
                table_ = std::exchange(other.table_, nullptr);
                slot_ = std::exchange(other.slot_, nullptr);
            }
            return *this;
        }
        Ref(const Ref&) = delete;
        Ref& operator=(const Ref&) = delete;
        ~Ref() { reset(); }

        explicit operator bool() const noexcept { return slot_ != nullptr; }
        T* get() const noexcept { return slot_ != nullptr ? slot_->object : nullptr; }
        T& operator*() const noexcept { return *slot_->object; }
        T* operator->() const noexcept { return slot_->object; }

        // True when the handle has been retired and this Ref is the last
        // user: nobody else can reach the object any more.
        bool lastUser() const noexcept {
            const HandleValue state = slot_->state.load(std::memory_order_acquire);
            return (state & kLive) == 0 && (state >> (kGenerationBits + 1)) == 1;
        }

        // Lets go now; the object is destroyed here when this was the last
        // user of a retired handle.
        void reset() noexcept {
            if (slot_ != nullptr) table_->unpin(slot_);
            table_ = nullptr;
            slot_ = nullptr;
        }

    private:
        friend class HandleTable;
        Ref(HandleTable* table, Slot* slot) noexcept : table_(table), slot_(slot) {}
        HandleTable* table_ = nullptr;
        Slot* slot_ = nullptr;
    };

    HandleTable() noexcept : firstGeneration_(randomGeneration()) {}
    // For tests: a table whose slots start at `firstGeneration`.
    explicit HandleTable(HandleValue firstGeneration) noexcept : firstGeneration_(firstGeneration & kGenerationMask) {}
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;

    // At unload: the objects still issued are destroyed. Should a call still
    // be using one (a thread inside the library while the process exits),
    // everything is left as it is instead, for that call to finish on.
    ~HandleTable() {
        for (unsigned k = 0; k < kChunks; ++k) {
            Slot* chunk = chunks_[k].load(std::memory_order_acquire);
            if (chunk == nullptr) break;
            for (HandleValue i = 0; i < chunkSize(k); ++i)
                if ((chunk[i].state.load(std::memory_order_acquire) >> (kGenerationBits + 1)) != 0) return;
        }
        for (unsigned k = 0; k < kChunks; ++k) {
            Slot* chunk = chunks_[k].load(std::memory_order_relaxed);
            if (chunk == nullptr) break;
            for (HandleValue i = 0; i < chunkSize(k); ++i)
                if ((chunk[i].state.load(std::memory_order_relaxed) & kLive) != 0) delete chunk[i].object;
            delete[] chunk;
        }
    }

    // Hands out a handle for the object, or 0 (destroying the object) when
    // no slot can be had: memory ran out or every slot number is used. With
    // `pinned`, the caller also gets the first Ref on it, taken before any
    // other thread could retire the new handle.
    HandleValue issue(std::unique_ptr<T> object, Ref* pinned = nullptr) noexcept {
        if (!object) return 0;
        Slot* slot = nullptr;
        HandleValue number = 0;
        {
            MutexLock lock(mutex_);
            if (freeHead_ == 0 && !grow()) return 0;
            number = freeHead_;
            slot = slotAt(number);
            freeHead_ = slot->nextFree;
            if (freeHead_ == 0) freeTail_ = 0;
        }
        const HandleValue generation = slot->state.load(std::memory_order_relaxed) & kGenerationMask;
        slot->object = object.release();
        // Publishes the object with the live state.
        slot->state.store(generation | kLive | (pinned != nullptr ? kPinOne : 0), std::memory_order_release);
        if (pinned != nullptr) *pinned = Ref(this, slot);
        return number << (kGenerationBits + kKindBits) | generation << kKindBits | static_cast<HandleValue>(kKind);
    }

    // The live object behind `handle`, pinned; an empty Ref for anything
    // else: 0, all ones, a handle of another kind, one never issued, one
    // already retired.
    Ref find(HandleValue handle) noexcept {
        if ((handle & ((HandleValue{1} << kKindBits) - 1)) != static_cast<HandleValue>(kKind)) return {};
        Slot* slot = slotAt(handle >> (kGenerationBits + kKindBits));
        if (slot == nullptr) return {};
        const HandleValue wanted = ((handle >> kKindBits) & kGenerationMask) | kLive;
        HandleValue state = slot->state.load(std::memory_order_relaxed);
        for (;;) {
            if ((state & (kGenerationMask | kLive)) != wanted) return {};
            if ((state >> (kGenerationBits + 1)) == kMaxPins) return {};
            // Acquire pairs with issue()'s release: the object is complete.
            if (slot->state.compare_exchange_weak(state, state + kPinOne, std::memory_order_acquire,
                                                  std::memory_order_relaxed))
                return Ref(this, slot);
        }
    }

    // Ends the handle `ref` was found by. True for exactly one retire of a
    // handle; false when another call retired it first. The object lives on
    // until its last Ref, this one included, lets go.
    bool retire(Ref& ref) noexcept {
        if (!ref) return false;
        HandleValue state = ref.slot_->state.load(std::memory_order_relaxed);
        for (;;) {
            if ((state & kLive) == 0) return false;
            if (ref.slot_->state.compare_exchange_weak(state, state & ~kLive, std::memory_order_acq_rel,
                                                       std::memory_order_relaxed))
                return true;
        }
    }

    // Makes a handle that `ref` retired valid again, as it was.
    // REQUIRES: ref.lastUser(), so that nobody else can have seen the
    // handle's object since it was retired.
    void reinstate(Ref& ref) noexcept { ref.slot_->state.fetch_or(kLive, std::memory_order_release); }

private:
    static constexpr HandleValue chunkSize(unsigned k) noexcept { return kFirstChunk << k; }
    // Index of the first slot of chunk k.
    static constexpr HandleValue chunkStart(unsigned k) noexcept { return kFirstChunk * ((HandleValue{1} << k) - 1); }

    // The slot with this number (from 1), or null when there is none.
    Slot* slotAt(HandleValue number) const noexcept {
        if (number == 0) return nullptr;
        const HandleValue index = number - 1;
        const unsigned k = static_cast<unsigned>(std::bit_width((index >> kFirstChunkBits) + 1)) - 1;
        if (k >= kChunks) return nullptr;
        Slot* chunk = chunks_[k].load(std::memory_order_acquire);
        if (chunk == nullptr) return nullptr;
        return chunk + (index - chunkStart(k));
    }

    // Adds the next chunk to the free list. REQUIRES: no free slot.
    bool grow() noexcept REQUIRES(mutex_) {
        unsigned k = 0;
        while (k < kChunks && chunks_[k].load(std::memory_order_relaxed) != nullptr) ++k;
        if (k == kChunks) return false;
        const HandleValue size = chunkSize(k);
        Slot* chunk = new (std::nothrow) Slot[size];
        if (chunk == nullptr) return false;
        const HandleValue firstNumber = chunkStart(k) + 1;
        for (HandleValue i = 0; i < size; ++i) {
            chunk[i].state.store(firstGeneration_, std::memory_order_relaxed);
            chunk[i].nextFree = i + 1 < size ? firstNumber + i + 1 : 0;
        }
        chunks_[k].store(chunk, std::memory_order_release);
        freeHead_ = firstNumber;
        freeTail_ = firstNumber + size - 1;
        return true;
    }

    void unpin(Slot* slot) noexcept {
        const HandleValue before = slot->state.fetch_sub(kPinOne, std::memory_order_acq_rel);
        if ((before & kLive) == 0 && (before >> (kGenerationBits + 1)) == 1) finish(slot, before & kGenerationMask);
    }

    // The last user of a retired handle destroys its object and gives the
    // slot its next generation. Released slots are reused oldest first.
    void finish(Slot* slot, HandleValue generation) noexcept {
        delete std::exchange(slot->object, nullptr);
        const HandleValue next = (generation + 1) & kGenerationMask;
        if (next == firstGeneration_) return;  // every generation used: retired for good
        MutexLock lock(mutex_);
        slot->state.store(next, std::memory_order_relaxed);
        const HandleValue number = numberOf(slot);
        slot->nextFree = 0;
        if (freeTail_ == 0)
            freeHead_ = number;
        else
            slotAt(freeTail_)->nextFree = number;
        freeTail_ = number;
    }

    HandleValue numberOf(const Slot* slot) const noexcept {
        for (unsigned k = 0; k < kChunks; ++k) {
            const Slot* chunk = chunks_[k].load(std::memory_order_relaxed);
            if (chunk == nullptr) break;
            if (slot >= chunk && slot < chunk + chunkSize(k))
                return chunkStart(k) + static_cast<HandleValue>(slot - chunk) + 1;
        }
        return 0;
    }

    // A generation drawn from the counter and the table's address.
    HandleValue randomGeneration() const noexcept {
        std::uint64_t x = static_cast<std::uint64_t>(platform::counterValue()) ^
                          (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this)) << 16);
        x += 0x9E3779B97F4A7C15ull;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        return static_cast<HandleValue>(x ^ (x >> 31)) & kGenerationMask;
    }

    const HandleValue firstGeneration_;
    Mutex mutex_;
    HandleValue freeHead_ GUARDED_BY(mutex_) = 0;  // slot numbers, 0 for none
    HandleValue freeTail_ GUARDED_BY(mutex_) = 0;
    std::atomic<Slot*> chunks_[kChunks] = {};
};

}  // namespace tqx::core
