// Finding, opening, identifying and closing cards.
#include <cstdio>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/messages.h"
#include "device/device_internal.h"
#include "platform/errors.h"
#include "platform/system.h"

namespace tqx::device {

namespace {

constexpr std::int32_t kSearchPositions = 32;
constexpr std::int32_t kHighestSearchableId = 15;
// Asking for this ID takes the first card that opens if its ID reads 15.
constexpr std::int32_t kFirstCardIfFifteen = 16;
constexpr std::uint16_t kInterfaceSetting = 0x0100;
constexpr std::uint32_t kFixedVersion = 0x06010100;
constexpr std::uint32_t kStopIconOk = 0x10;
constexpr std::uint32_t kInformationIconOk = 0x40;


// Opens the interface at `position` of a freshly made list of the class's
// present interfaces. Null when there is none there or it cannot be opened;
// `error` then holds the reason (the thread's last-error value is left as
// the platform set it).
std::unique_ptr<platform::DriverConnection> openDeviceInterface(std::int32_t position, std::uint32_t& error) {
    error = platform::kErrorInvalidParameter;
    std::vector<platform::DriverRegistry::Entry> entries;
    if (!platform::DriverRegistry::instance().enumerate(kInterfaceClass, entries)) {
        error = platform::lastError();
        return nullptr;
    }
    if (position < 0 || static_cast<std::size_t>(position) >= entries.size()) {
        error = platform::kErrorNoMoreItems;
        platform::setLastError(error);
        return nullptr;
    }
    const auto& entry = entries[static_cast<std::size_t>(position)];
    auto connection = entry.transport->open(entry.path);
    error = connection ? 0 : platform::lastError();
    return connection;
}

// Releases a card the library opened for itself and will not hand out.
void discardCard(Handle h) noexcept {
    if (DeviceRef device = findDevice(h)) retireDevice(device, /*force=*/true);
}

}  // namespace

Handle createDevice(std::int32_t logicalId) noexcept {
    std::uint32_t error = 0;
    std::unique_ptr<platform::DriverConnection> connection;
    try {
        connection = openDeviceInterface(logicalId, error);
    } catch (...) {
        connection.reset();
    }
    if (!connection) {
        core::logError(1, "TQX5903_CreateDevice", messages::kNoDrivers);
        // A card that is there but may not be opened, by this user or while
        // another program holds it, keeps the platform's reason as the
        // last-error value, so that a program can tell "no permission" and
        // "in use" from "no card".
        if (error == platform::kErrorAccessDenied || error == platform::kErrorBusy) platform::setLastError(error);
        return invalidHandle();
    }
    DeviceRef device;
    const Handle h = issueDevice(std::move(connection), device);
    if (h == nullptr) {
        platform::setLastError(platform::kErrorNotEnoughMemory);
        return invalidHandle();
    }
    CommandPacket configuration(wire::kConfiguration[0]);
    for (std::size_t i = 1; i < sizeof wire::kConfiguration; ++i) configuration[i] = wire::kConfiguration[i];
    if (!sendCommand(*device, wire::kPipeCommand, configuration)) {
        core::logError(1, "TQX5903_CreateDevice", messages::kDeviceHandleInvalidGbk);
        retireDevice(device, /*force=*/true);
        return nullptr;
    }
    return h;
}

Handle createDeviceEx(std::int32_t physicalId) noexcept {
    Handle selected = invalidHandle();
    for (std::int32_t position = 0; position < kSearchPositions; ++position) {
        Handle h = createDevice(position);
        if (h == invalidHandle()) continue;
        const std::int32_t id = readPhysicalId(h);
        if (physicalId <= kHighestSearchableId) {
            if (id == physicalId) {
                selected = h;
                break;
            }
            discardCard(h);
            continue;
        }
        // 16 or more: the search ends with the first card that opens.
        if (physicalId == kFirstCardIfFifteen && id == kHighestSearchableId) selected = h;
        else discardCard(h);
        break;
    }

    if (selected != invalidHandle()) {
        if (setInterface(selected, kInterfaceSetting) == 1) return selected;
        try {
            platform::showMessageBox(core::applicationKey(), messages::kUsbDeviceInvalid, kStopIconOk);
        } catch (...) {
        }
        discardCard(selected);
        return invalidHandle();
    }

    char message[96];
    std::snprintf(message, sizeof message, "the device that the physical ID is %d don't exist", physicalId);
    core::logError(1, "TQX5903_CreateDeviceEx", message);
    return invalidHandle();
}

std::int32_t releaseDevice(Handle h) noexcept {
    DeviceRef device = findDevice(h);
    if (!device) return 0;
    switch (retireDevice(device, /*force=*/false)) {
        case Release::Released: return 1;
        case Release::NotOpen: return 0;  // another release of the same handle came first
        case Release::CloseFailed: break;
    }
    core::logError(1, "TQX5903_ReleaseDevice", messages::kDeviceHandleInvalid);
    return 0;
}

std::int32_t getDevVersion(Handle h, std::uint32_t* firmwareVersion, std::uint32_t* fixedVersion) noexcept {
    DeviceRef device = findDevice(h);
    if (!device) return 0;
    StatusBlock block;
    if (!readStatus(*device, block)) return 0;
    if (firmwareVersion != nullptr) *firmwareVersion = block.firmwareVersion();
    if (fixedVersion != nullptr) *fixedVersion = kFixedVersion;
    return 1;
}

namespace {
// kRequestDeviceCount and kRequestCurrentId answer in their 32-bit input word.
bool queryWord(DeviceObject& device, std::uint32_t code, std::uint32_t& word) noexcept {
    std::uint32_t ignored = 0;
    word = 0;
    return issueRequest(device, code, &word, sizeof word, nullptr, 0, &ignored);
}
}  // namespace

std::int32_t getDeviceCount(Handle h) noexcept {
    DeviceRef device = findDevice(h);
    if (!device) return 0;
    std::uint32_t count = 0;
    if (!queryWord(*device, wire::kRequestDeviceCount, count)) {
        core::logError(1, "TQX5903_GetDeviceCount", messages::kDeviceHandleInvalid);
        return 0;
    }
    return static_cast<std::int32_t>(count);
}

std::int32_t getDeviceCurrentID(Handle h, std::int32_t* logicalId, std::int32_t* physicalId) noexcept {
    DeviceRef device = findDevice(h);
    if (!device) return 0;
    std::uint32_t logical = 0;
    if (!queryWord(*device, wire::kRequestCurrentId, logical)) {
        core::logError(1, "TQX5903_GetDeviceCurrentID", messages::kDeviceHandleInvalid);
        return 0;
    }
    if (logicalId != nullptr) *logicalId = static_cast<std::int32_t>(logical);
    const std::int32_t id = readPhysicalId(*device);
    if (id == -1) return 0;
    if (physicalId != nullptr) *physicalId = id;
    return 1;
}

std::int32_t listDeviceDlg() noexcept {
    std::int32_t count = 0;
    for (std::int32_t position = 0; position < kSearchPositions; ++position) {
        Handle h = createDevice(position);
        if (h == invalidHandle()) continue;
        count = getDeviceCount(h);
        releaseDevice(h);
        break;
    }
    char text[96];
    std::snprintf(text, sizeof text, "There are %d TQX5903 devices in your system, \r\n", count);
    platform::showMessageBox("Device list", text, kInformationIconOk);
    return 1;
}

}  // namespace tqx::device
