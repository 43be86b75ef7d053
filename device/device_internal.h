// Internals of device/ shared by its source files.
#pragma once

#include <memory>

#include "device/device.h"

namespace tqx::device {

// Takes a fresh record for an opened driver handle: signature set, the rest
// zeroed. Null when no record can be had.
DeviceObject* allocateDevice(std::unique_ptr<platform::DriverConnection> connection) noexcept;

// Closes the driver handle, clears the signature and returns the record to
// the pool. When the close fails the record stays as it was and false is
// returned, unless `force` (the library's own clean-up of a card it opened
// and will not hand out), which frees it all the same.
bool closeAndFreeDevice(DeviceObject* device, bool force) noexcept;

}  // namespace tqx::device
