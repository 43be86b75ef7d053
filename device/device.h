// Device access: the device handle and its DeviceObject, the driver requests,
// command packets and the status block, discovery and lifecycle.
//
// Thread safety: every function may be called from any thread, and calls on
// one handle may run at the same time (a reader in one thread, a controller
// in another); no lock is held across a driver request. A call on a handle
// that another thread releases meanwhile either completes on the card as it
// was or fails as an invalid handle: each call finds its record once, at its
// start, and keeps it pinned to its end; the record and its driver handle
// are freed only when no call uses them any more. Functions taking a handle
// never read memory through a handle: handles are numbers that the device
// table checks against its own slots (core/handle_table.h).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/handle_table.h"
#include "platform/busy_flag.h"
#include "wire/packet_layout.h"
#include "transport/driver.h"

namespace tqx::device {

inline constexpr std::uint32_t kDeviceSignature = 0x59035A5A;

// The device-interface class of the card.
inline constexpr const platform::Guid& kInterfaceClass = platform::kCardInterfaceClass;

// Fifteen int32 fields in ADPara order.
using AdParams = std::array<std::int32_t, 15>;

// The device's copy of the acquisition record, read and written whole by
// calls that may overlap (an initialisation and a release of the acquisition
// on two threads, or two initialisations): a reader never sees a mix of two
// records. A sequence count, odd while a store is under way, tells a reader
// to read again; stores are fifteen words, so nobody waits long, and nothing
// is held across a driver request.
class AdParamsRecord {
public:
    AdParams load() const noexcept;
    void store(const AdParams& params) noexcept;

private:
    std::atomic<std::uint32_t> sequence_{0};
    std::array<std::atomic<std::int32_t>, std::tuple_size_v<AdParams>> fields_{};
};

// The library's record of one open card, behind one device handle.
struct DeviceObject {
    explicit DeviceObject(std::unique_ptr<platform::DriverConnection> opened) noexcept
        : connection(std::move(opened)) {}
    // Closes the driver handle unless the release closed it already, and
    // clears the signature. Runs when the last call using the record ends.
    ~DeviceObject();
    DeviceObject(const DeviceObject&) = delete;
    DeviceObject& operator=(const DeviceObject&) = delete;

    std::atomic<std::uint32_t> signature{kDeviceSignature};  // kDeviceSignature while open
    std::unique_ptr<platform::DriverConnection> connection;  // the card's driver handle, from its transport
    AdParamsRecord adParams;                                 // last record given to InitDeviceAD
    platform::BusyFlag readInProgress;                       // 1 while a sample read is outstanding
    // The release closed the driver handle; touched only by the record's
    // last user.
    bool closed = false;
};

// A pinned record: the record stays as it is while the DeviceRef lives.
using DeviceTable = core::HandleTable<DeviceObject, core::HandleKind::Device>;
using DeviceRef = DeviceTable::Ref;

// The opaque handle a caller holds.
using Handle = void*;
inline Handle invalidHandle() { return reinterpret_cast<Handle>(static_cast<std::intptr_t>(-1)); }

// The handle check: not 0, not all ones, and a device handle that is open
// now. Gives the pinned record, or an empty DeviceRef.
DeviceRef findDevice(Handle handle) noexcept;
inline bool isValidDeviceHandle(Handle handle) noexcept { return static_cast<bool>(findDevice(handle)); }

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

// The same bulk requests on a record already found.
std::int32_t bulkRead(DeviceObject& device, std::int32_t pipe, void* buffer, std::uint32_t length,
                      std::uint32_t* bytesReturned) noexcept;
std::int32_t bulkWrite(DeviceObject& device, std::int32_t pipe, const void* buffer, std::uint32_t length,
                       std::uint32_t* bytesReturned) noexcept;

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
bool sendCommand(DeviceObject& device, wire::Pipe pipe, const CommandPacket& packet) noexcept;
// Reads one status block with BulkRead on pipe 3. True on success.
bool readStatus(DeviceObject& device, StatusBlock& block) noexcept;
// Reads the status block twice and returns byte 17 of the second, or -1
// (also for an invalid handle).
std::int32_t readPhysicalId(DeviceObject& device) noexcept;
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
