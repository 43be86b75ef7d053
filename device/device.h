// Device access: the device handle and its DeviceObject, the driver requests,
// command packets and the status block, discovery and lifecycle.
//
// Thread safety: every function may be called from any thread, and calls on
// one handle may run at the same time (a reader in one thread, a controller
// in another); no lock is held across a driver request. A handle must not be
// released while another call on it is running. Functions taking a handle
// never read memory through a handle the library did not hand out.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "device/packet_layout.h"
#include "platform/driver.h"

namespace tqx::device {

inline constexpr std::uint32_t DEVICE_SIGNATURE = 0x59035A5A;

// The device-interface class of the card.
inline constexpr platform::Guid kInterfaceClass = {
    0x7C4A5903, 0xB1D6, 0x4E27, {0x8F, 0x3A, 0x26, 0xD9, 0x0C, 0x5E, 0x71, 0xB4}};

// Fifteen int32 fields in ADPara order.
using AdParams = std::array<std::int32_t, 15>;

// The library's record of one open card. Lives in the device pool; its
// address is the caller's handle.
struct DeviceObject {
    std::atomic<std::uint32_t> signature{0};          // DEVICE_SIGNATURE while open
    platform::DriverConnection* driverHandle = nullptr;
    AdParams adParams{};                               // last record given to InitDeviceAD
    std::atomic<std::int32_t> readInProgress{0};       // 1 while a sample read is outstanding
};

// The opaque handle a caller holds.
using Handle = void*;
inline Handle invalidHandle() { return reinterpret_cast<Handle>(static_cast<std::intptr_t>(-1)); }

// The handle check: not 0, not all ones, one of the library's device slots,
// and that slot carries DEVICE_SIGNATURE. Returns the record, or null.
DeviceObject* deviceFromHandle(Handle handle) noexcept;
inline bool isValidDeviceHandle(Handle handle) noexcept { return deviceFromHandle(handle) != nullptr; }

// --- Driver requests ---------------------------------------------------------
// Each low-level function checks the handle itself (0 without a request when
// it is invalid), issues exactly one request and logs nothing; after a failed
// request the thread's last-error value is the driver's code.
std::int32_t bulkRead(Handle h, std::int32_t pipe, void* buffer, std::uint32_t length,
                      std::uint32_t* bytesReturned) noexcept;
std::int32_t bulkWrite(Handle h, std::int32_t pipe, const void* buffer, std::uint32_t length,
                       std::uint32_t* bytesReturned) noexcept;
std::int32_t setInterface(Handle h, std::uint16_t value) noexcept;
std::int32_t usbReset(Handle h) noexcept;
std::int32_t createLowFile(Handle h) noexcept;
std::int32_t closeLowFile(Handle h) noexcept;

// Issues one request on a checked record's driver handle (no handle check).
bool issueRequest(DeviceObject& device, std::uint32_t code, void* in, std::uint32_t inLength,
                  void* out, std::uint32_t outLength, std::uint32_t* bytesReturned) noexcept;

// --- Packets and status block -------------------------------------------------
// A command packet: 512 bytes, command code in byte 0, zero beyond its body.
struct CommandPacket {
    std::array<std::uint8_t, wire::kPacketSize> bytes{};
    explicit CommandPacket(std::uint8_t code = 0) { bytes[0] = code; }
    std::uint8_t& operator[](std::size_t i) { return bytes[i]; }
    std::uint8_t operator[](std::size_t i) const { return bytes[i]; }
    void putLe16(std::size_t offset, std::uint32_t v);
    void putLe32(std::size_t offset, std::uint32_t v);
};

// The 512 bytes the card returns on pipe 3, decoded field by field.
struct StatusBlock {
    std::array<std::uint8_t, wire::kPacketSize> bytes{};
    bool digitalInput(int k) const;          // inputs 0-15
    std::uint32_t counter(int index) const;  // counters 0-2, unsigned
    std::int32_t physicalId() const;         // byte 17, 0-255
    std::uint32_t firmwareVersion() const;   // bytes 18-20, 24-bit
};

// Sends a command with BulkWrite (length 512). True when it was sent.
bool sendCommand(Handle h, wire::Pipe pipe, const CommandPacket& packet) noexcept;
// Reads one status block with BulkRead on pipe 3. True on success.
bool readStatus(Handle h, StatusBlock& block) noexcept;
// Reads the status block twice and returns byte 17 of the second, or -1.
std::int32_t readPhysicalId(Handle h) noexcept;

// --- Discovery and lifecycle ---------------------------------------------------
Handle createDevice(std::int32_t logicalId) noexcept;
Handle createDeviceEx(std::int32_t physicalId) noexcept;
std::int32_t releaseDevice(Handle h) noexcept;
std::int32_t getDevVersion(Handle h, std::uint32_t* firmwareVersion, std::uint32_t* fixedVersion) noexcept;
std::int32_t getDeviceCount(Handle h) noexcept;
std::int32_t getDeviceCurrentID(Handle h, std::int32_t* logicalId, std::int32_t* physicalId) noexcept;
std::int32_t listDeviceDlg() noexcept;

}  // namespace tqx::device
