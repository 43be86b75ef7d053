// Thread handles: records in the library's pool, each holding one platform
// thread, so that a handle the library never gave out is refused.
#include "core/object_pool.h"
#include "host/host.h"
#include "platform/errors.h"
#include "platform/system.h"

namespace tqx::host {

namespace {

constexpr std::uint32_t THREAD_SIGNATURE = 0x5903768D;

struct ThreadObject {
    std::atomic<std::uint32_t> signature{0};  // THREAD_SIGNATURE while the handle is held
    platform::Thread* thread = nullptr;
};

core::ObjectPool<ThreadObject> gThreads;

platform::Thread* threadFromHandle(Handle handle) noexcept {
    if (handle == nullptr || !gThreads.owns(handle)) {
        platform::setLastError(platform::kErrorInvalidHandle);
        return nullptr;
    }
    auto* object = static_cast<ThreadObject*>(handle);
    if (object->signature.load(std::memory_order_acquire) != THREAD_SIGNATURE) {
        platform::setLastError(platform::kErrorInvalidHandle);
        return nullptr;
    }
    return object->thread;
}

}  // namespace

std::int32_t createVBThread(Handle* threadOut, platform::ThreadRoutine routine) noexcept {
    if (threadOut == nullptr) {
        platform::setLastError(platform::kErrorInvalidParameter);
        return 0;
    }
    *threadOut = nullptr;
    ThreadObject* object = gThreads.acquire();
    if (object == nullptr) {
        platform::setLastError(platform::kErrorNotEnoughMemory);
        return 0;
    }
    // The routine's argument carries nothing from the library.
    object->thread = platform::createHeldThread(routine, nullptr);
    if (object->thread == nullptr) {
        gThreads.release(object);
        return 0;
    }
    object->signature.store(THREAD_SIGNATURE, std::memory_order_release);
    *threadOut = object;
    return 1;
}

std::int32_t resumeVBThread(Handle thread) noexcept {
    platform::Thread* t = threadFromHandle(thread);
    return t != nullptr && platform::resumeThread(t) ? 1 : 0;
}

std::int32_t terminateVBThread(Handle thread) noexcept {
    platform::Thread* t = threadFromHandle(thread);
    return t != nullptr && platform::terminateThread(t, kTerminateWaitMs) ? 1 : 0;
}

std::int32_t releaseVBThread(Handle thread) noexcept {
    if (threadFromHandle(thread) == nullptr) return 0;
    auto* object = static_cast<ThreadObject*>(thread);
    // Only one of two racing releases gets past the exchange.
    std::uint32_t expected = THREAD_SIGNATURE;
    if (!object->signature.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
        platform::setLastError(platform::kErrorInvalidHandle);
        return 0;
    }
    platform::releaseThread(object->thread);
    object->thread = nullptr;
    gThreads.release(object);
    return 1;
}

}  // namespace tqx::host
