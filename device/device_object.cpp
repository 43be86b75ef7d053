// The device records, their table and the handle check.
#include <thread>

#include "device/device_internal.h"

namespace tqx::device {

namespace {
DeviceTable gDevices;

core::HandleValue valueOf(Handle handle) noexcept { return reinterpret_cast<core::HandleValue>(handle); }
}  // namespace

AdParams AdParamsRecord::load() const noexcept {
    AdParams params{};
    for (;;) {
        // A count that is even and unchanged across the copy means that no
        // store overlapped it. The acquire loads keep the second look at the
        // count behind the copy, and pair with the store's releases: a field
        // of a newer store brings that store's odd count with it.
        const std::uint32_t before = sequence_.load(std::memory_order_acquire);
        if ((before & 1) == 0) {
            for (std::size_t i = 0; i < params.size(); ++i) params[i] = fields_[i].load(std::memory_order_acquire);
            if (sequence_.load(std::memory_order_relaxed) == before) return params;
        }
        std::this_thread::yield();  // a store is under way on another thread
    }
}

void AdParamsRecord::store(const AdParams& params) noexcept {
    // An odd count claims the record: one store at a time.
    std::uint32_t count = sequence_.load(std::memory_order_relaxed);
    for (;;) {
        if ((count & 1) == 0 &&
            sequence_.compare_exchange_weak(count, count + 1, std::memory_order_acquire, std::memory_order_relaxed))
            break;
        if ((count & 1) != 0) {
            std::this_thread::yield();
            count = sequence_.load(std::memory_order_relaxed);
        }
    }
    // Release stores: whoever sees a new field also sees the odd count.
    for (std::size_t i = 0; i < params.size(); ++i) fields_[i].store(params[i], std::memory_order_release);
    sequence_.store(count + 2, std::memory_order_release);
}

DeviceObject::~DeviceObject() {
    if (connection != nullptr && !closed) static_cast<void>(connection->close());
    signature.store(0, std::memory_order_relaxed);
}

DeviceRef findDevice(Handle handle) noexcept { return gDevices.find(valueOf(handle)); }

Handle issueDevice(std::unique_ptr<platform::DriverConnection> connection, DeviceRef& pinned) noexcept {
    std::unique_ptr<DeviceObject> device(new (std::nothrow) DeviceObject(std::move(connection)));
    return reinterpret_cast<Handle>(gDevices.issue(std::move(device), &pinned));
}

Release retireDevice(DeviceRef& device, bool force) noexcept {
    if (!gDevices.retire(device)) return Release::NotOpen;
    if (force || !device.lastUser()) return Release::Released;
    // Nobody else uses the record: close now, so that a failure is reported
    // and leaves the handle open, as it was.
    if (!device->connection->close()) {
        gDevices.reinstate(device);
        return Release::CloseFailed;
    }
    device->closed = true;
    return Release::Released;
}

}  // namespace tqx::device
