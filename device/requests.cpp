// The low-level driver requests handed to callers. Each checks its handle,
// issues exactly one request and logs nothing: after a failure the thread's
// last-error value is whatever the driver left.
#include "device/device.h"
#include "platform/errors.h"
#include "platform/system.h"

namespace tqx::device {

namespace {

// The pipe number travels as the bulk requests' 32-bit little-endian input word.
struct PipeWord {
    std::uint8_t bytes[4];
    explicit PipeWord(std::int32_t pipe) { wire::putLe32(bytes, static_cast<std::uint32_t>(pipe)); }
};

std::int32_t bulkTransfer(DeviceObject& device, std::uint32_t code, std::int32_t pipe, void* buffer,
                          std::uint32_t length, std::uint32_t* bytesReturned) noexcept {
    std::uint32_t ownCount = 0;
    if (bytesReturned == nullptr) bytesReturned = &ownCount;
    if (buffer == nullptr && length != 0) {
        // What the driver answers for a buffer it cannot reach.
        platform::setLastError(platform::kErrorNoAccess);
        return 0;
    }
    PipeWord word(pipe);
    return issueRequest(device, code, word.bytes, sizeof word.bytes, buffer, length, bytesReturned) ? 1 : 0;
}

// A request without buffers whose byte count is not examined.
bool simpleRequest(Handle h, std::uint32_t code, void* in = nullptr, std::uint32_t inLength = 0) noexcept {
    DeviceRef device = findDevice(h);
    if (!device) return false;
    std::uint32_t ignored = 0;
    return issueRequest(*device, code, in, inLength, nullptr, 0, &ignored);
}

}  // namespace

bool issueRequest(DeviceObject& device, std::uint32_t code, void* in, std::uint32_t inLength, void* out,
                  std::uint32_t outLength, std::uint32_t* bytesReturned) noexcept {
    if (device.connection == nullptr) {
        platform::setLastError(platform::kErrorInvalidHandle);
        return false;
    }
    return device.connection->control(code, in, inLength, out, outLength, bytesReturned);
}

std::int32_t bulkRead(DeviceObject& device, std::int32_t pipe, void* buffer, std::uint32_t length,
                      std::uint32_t* bytesReturned) noexcept {
    return bulkTransfer(device, wire::kRequestBulkRead, pipe, buffer, length, bytesReturned);
}

std::int32_t bulkWrite(DeviceObject& device, std::int32_t pipe, const void* buffer, std::uint32_t length,
                       std::uint32_t* bytesReturned) noexcept {
    // The bytes to send travel as the request's output buffer; the driver
    // only reads them.
    return bulkTransfer(device, wire::kRequestBulkWrite, pipe, const_cast<void*>(buffer), length, bytesReturned);
}

std::int32_t bulkRead(Handle h, std::int32_t pipe, void* buffer, std::uint32_t length,
                      std::uint32_t* bytesReturned) noexcept {
    DeviceRef device = findDevice(h);
    return device ? bulkRead(*device, pipe, buffer, length, bytesReturned) : 0;
}

std::int32_t bulkWrite(Handle h, std::int32_t pipe, const void* buffer, std::uint32_t length,
                       std::uint32_t* bytesReturned) noexcept {
    DeviceRef device = findDevice(h);
    return device ? bulkWrite(*device, pipe, buffer, length, bytesReturned) : 0;
}

std::int32_t setInterface(Handle h, std::uint16_t value) noexcept {
    std::uint8_t bytes[2];
    wire::putLe16(bytes, value);
    return simpleRequest(h, wire::kRequestSetInterface, bytes, sizeof bytes) ? 1 : 0;
}

std::int32_t usbReset(Handle h) noexcept { return simpleRequest(h, wire::kRequestReset) ? 1 : 0; }

std::int32_t createLowFile(Handle h) noexcept { return simpleRequest(h, wire::kRequestCreateLowFile) ? 1 : 0; }

std::int32_t closeLowFile(Handle h) noexcept { return simpleRequest(h, wire::kRequestCloseLowFile) ? 1 : 0; }

}  // namespace tqx::device
