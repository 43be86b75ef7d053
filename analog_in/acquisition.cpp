// Starting, reading and stopping an acquisition, and the trigger level.
//
// A reader thread blocks in readDeviceAD while the controlling thread may
// call releaseDeviceAD on the same device: the stop sequence goes out on
// pipe 0 while the read waits on pipe 2. The device's readInProgress flag is
// the only thing the two threads share; the release sleeps on it.
#include <algorithm>

#include "analog_in/analog_in.h"
#include "core/core.h"
#include "core/messages.h"
#include "platform/errors.h"
#include "platform/system.h"
#include "wire/packet_layout.h"

namespace tqx::analog_in {

namespace {

constexpr std::string_view kInitName = "TQX5903_InitDeviceAD";
constexpr std::string_view kReadName = "TQX5903_ReadDeviceAD";
constexpr std::string_view kReleaseName = "TQX5903_ReleaseDeviceAD";
// Callers look trigger-level failures up under the analog-output name.
constexpr std::string_view kTrigLevelName = "TQX5903_WriteDeviceDA";


// The pause between the parameters and the start, which the card relies on.
constexpr std::uint32_t kSettleMs = 30;
// The first words after a start are read and thrown away, not handed to the caller.
constexpr std::uint32_t kDiscardedWords = wire::kWordsDiscardedAtStart;

// The most words one read may ask for: their byte count must fit the
// request's 32-bit length without wrapping to a shorter read.
constexpr std::uint32_t kMaxReadWords = 0x7FFFFFFFu;

constexpr std::int64_t kLevelSpanMillivolts = 10000;  // -10000..10000 mV
constexpr std::int64_t kLevelCodeAtZero = 2048;

// Waits until no read is outstanding on the device, for at most
// kReadWaitLimitMs, asleep until the read returns: the stop follows it at
// once.
void waitForOutstandingRead(const device::DeviceObject& device) noexcept {
    device.readInProgress.waitLowered(kReadWaitLimitMs);
}

// One bulk read of the sample pipe straight into the caller's buffer, with
// readInProgress set while it waits in the driver.
std::int32_t readSamples(device::DeviceObject& device, std::uint16_t* buffer, std::uint32_t nWords,
                         std::uint32_t* wordsRead) noexcept {
    // A failed request that reports no count counts as 0 bytes.
    std::uint32_t bytesReturned = 0;

    // Lowering the flag wakes a release waiting for the read, which then
    // sees the read as completed.
    device.readInProgress.raise();
    const bool ok = device::bulkRead(device, wire::kPipeSamples, buffer, nWords * 2u, &bytesReturned) == 1;
    device.readInProgress.lower();

    if (wordsRead != nullptr) *wordsRead = bytesReturned / 2;
    if (!ok) {
        core::logError(2, kReadName, messages::kReadFailed);
        return 0;
    }
    return 1;
}

}  // namespace

std::int32_t initDeviceAD(device::Handle h, const device::AdParams& params) noexcept {
    device::DeviceRef device = device::findDevice(h);
    if (!device) return 0;
    // The copy stays even when a later step fails: a release builds its
    // packets from the record last given, sent or not.
    device->adParams.store(params);

    const device::CommandPacket paramPacket = buildParamPacket(params, ParamForm::Normal);
    if (!device::sendCommand(*device, wire::kPipeAdControl, paramPacket)) {
        core::logError(1, kInitName, messages::kSetParametersFailed);
        return 0;
    }
    platform::sleepMs(kSettleMs);
    if (!device::sendCommand(*device, wire::kPipeAdControl, buildRunPacket(paramPacket, wire::adrun::kStart))) {
        core::logError(1, kInitName, messages::kStartFailed);
        return 0;
    }
    std::array<std::uint16_t, kDiscardedWords> scratch;
    if (readSamples(*device, scratch.data(), kDiscardedWords, nullptr) != 1) {
        core::logError(2, kInitName, messages::kInitializeFailed);
        return 0;
    }
    return 1;
}

std::int32_t readDeviceAD(device::Handle h, std::uint16_t* buffer, std::uint32_t nWords,
                          std::uint32_t* wordsRead) noexcept {
    // The caller reads the count after any failure, so it is set before
    // anything can go wrong.
    if (wordsRead != nullptr) *wordsRead = 0;
    if (buffer == nullptr) return 0;
    if (nWords > kMaxReadWords) {
        platform::setLastError(platform::kErrorInvalidParameter);
        return 0;
    }
    device::DeviceRef device = device::findDevice(h);
    if (!device) return 0;
    return readSamples(*device, buffer, nWords, wordsRead);
}

std::int32_t releaseDeviceAD(device::Handle h) noexcept {
    device::DeviceRef device = device::findDevice(h);
    if (!device) return 0;
    // One whole copy of the record, whatever initialisations run meanwhile.
    const device::AdParams params = device->adParams.load();
    // Whether the release form went out does not change what follows: the
    // card is stopped regardless.
    const device::CommandPacket releaseForm = buildParamPacket(params, ParamForm::Release);
    static_cast<void>(device::sendCommand(*device, wire::kPipeAdControl, releaseForm));
    waitForOutstandingRead(*device);

    const device::CommandPacket cleared = buildParamPacket(params, ParamForm::Cleared);
    if (!device::sendCommand(*device, wire::kPipeAdControl, cleared)) {
        core::logError(1, kReleaseName, messages::kDeviceHandleInvalid);
        return 0;
    }
    if (!device::sendCommand(*device, wire::kPipeAdControl, buildRunPacket(cleared, wire::adrun::kStop))) {
        core::logError(1, kReleaseName, messages::kStopFailed);
        return 0;
    }
    return 1;
}

std::int32_t trigLevelCode(std::int32_t levelMillivolts) noexcept {
    const std::int64_t code =
        (std::int64_t{levelMillivolts} + kLevelSpanMillivolts) * kLevelCodeAtZero / kLevelSpanMillivolts;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(code, 0, wire::triglevel::kMaxCode));
}

std::int32_t setDeviceTrigLevel(device::Handle h, std::int32_t levelMillivolts) noexcept {
    // No handle check of its own: the write refuses an invalid handle, and
    // that is logged as a failed write.
    device::CommandPacket packet(wire::kCmdGeneral);
    packet.putLe16(wire::triglevel::kCode, static_cast<std::uint32_t>(trigLevelCode(levelMillivolts)));
    device::DeviceRef device = device::findDevice(h);
    if (!device || !device::sendCommand(*device, wire::kPipeCommand, packet)) {
        core::logError(1, kTrigLevelName, messages::kDeviceHandleInvalid);
        return 0;
    }
    return 1;
}

}  // namespace tqx::analog_in
