// The device records and the handle check.
//
// Records live in a pool whose memory stays the library's while it is
// loaded, so the check can recognise a handle it never issued (not one of
// the pool's slots) or one already released (signature cleared) without
// touching memory it does not own.
#include "core/object_pool.h"
#include "device/device_internal.h"

namespace tqx::device {

namespace {
core::ObjectPool<DeviceObject> gDevices;
}

DeviceObject* deviceFromHandle(Handle handle) noexcept {
    if (handle == nullptr || handle == invalidHandle()) return nullptr;
    if (!gDevices.owns(handle)) return nullptr;
    auto* device = static_cast<DeviceObject*>(handle);
    if (device->signature.load(std::memory_order_acquire) != DEVICE_SIGNATURE) return nullptr;
    return device;
}

DeviceObject* allocateDevice(std::unique_ptr<platform::DriverConnection> connection) noexcept {
    DeviceObject* device = gDevices.acquire();
    if (device == nullptr) return nullptr;
    device->driverHandle = connection.release();
    device->adParams = {};
    device->readInProgress.store(0, std::memory_order_relaxed);
    device->signature.store(DEVICE_SIGNATURE, std::memory_order_release);
    return device;
}

bool closeAndFreeDevice(DeviceObject* device, bool force) noexcept {
    platform::DriverConnection* connection = device->driverHandle;
    if (connection != nullptr && !connection->close() && !force) return false;
    device->signature.store(0, std::memory_order_release);
    device->driverHandle = nullptr;
    delete connection;
    gDevices.release(device);
    return true;
}

}  // namespace tqx::device
