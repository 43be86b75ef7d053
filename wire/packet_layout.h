// The card's wire protocol: driver request codes, pipes, command codes and
// the status-block layout. Shared by the library and by the virtual card,
// which must understand exactly what the library sends; nothing here depends
// on the rest of the library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tqx::wire {

// Multi-byte fields are little-endian on every pipe.
constexpr std::uint32_t getLe16(const std::uint8_t* p) { return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8; }
constexpr std::uint32_t getLe24(const std::uint8_t* p) { return getLe16(p) | std::uint32_t{p[2]} << 16; }
constexpr std::uint32_t getLe32(const std::uint8_t* p) { return getLe24(p) | std::uint32_t{p[3]} << 24; }
constexpr void putLe16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
constexpr void putLe24(std::uint8_t* p, std::uint32_t v) {
    putLe16(p, v);
    p[2] = static_cast<std::uint8_t>(v >> 16);
}
constexpr void putLe32(std::uint8_t* p, std::uint32_t v) {
    putLe16(p, v);
    putLe16(p + 2, v >> 16);
}

// Control codes of the eight driver requests (device type 0x22, any access,
// function number in bits 2-13, transfer method in bits 0-1).
inline constexpr std::uint32_t kRequestReset = 0x222031;
inline constexpr std::uint32_t kRequestSetInterface = 0x222040;
inline constexpr std::uint32_t kRequestBulkRead = 0x22204E;
inline constexpr std::uint32_t kRequestBulkWrite = 0x222051;
inline constexpr std::uint32_t kRequestCurrentId = 0x22208F;
inline constexpr std::uint32_t kRequestDeviceCount = 0x222093;
inline constexpr std::uint32_t kRequestCreateLowFile = 0x222097;
inline constexpr std::uint32_t kRequestCloseLowFile = 0x2220A3;

// The four bulk pipes.
enum Pipe : std::int32_t {
    kPipeAdControl = 0,  // host to card: AD parameters, AD start/stop
    kPipeCommand = 1,    // host to card: DA, trigger level, counters, DO, configuration
    kPipeSamples = 2,    // card to host: 16-bit sample words
    kPipeStatus = 3,     // card to host: one status block
};

// The pipe a driver request moves data on, read from a bulk request's input
// word (its pipe number, little-endian): the one place that decodes it.
struct BulkTarget {
    bool bulk = false;         // a bulk read or write with an input word
    bool toHost = false;       // a read: the card's data comes to the host
    std::uint32_t pipe = 0;    // the pipe number as the caller gave it
    // A read of the sample pipe: it may wait as long as samples keep coming.
    constexpr bool samples() const { return bulk && toHost && pipe == std::uint32_t{kPipeSamples}; }
};
constexpr BulkTarget bulkTarget(std::uint32_t code, const void* in, std::uint32_t inLength) {
    if ((code != kRequestBulkRead && code != kRequestBulkWrite) || in == nullptr || inLength < 4) return {};
    return {true, code == kRequestBulkRead, getLe32(static_cast<const std::uint8_t*>(in))};
}

inline constexpr std::size_t kPacketSize = 512;

// The first words the card sends after a start come before the scan settles:
// the library reads this many and throws them away before any read of the
// caller's.
inline constexpr std::uint32_t kWordsDiscardedAtStart = 512;

// Command codes, byte 0 of a command packet (interpreted per pipe).
inline constexpr std::uint8_t kCmdAdParams = 1;  // pipe 0
inline constexpr std::uint8_t kCmdAdRun = 2;     // pipe 0, byte 1: 1 start, 0 stop
inline constexpr std::uint8_t kCmdGeneral = 1;   // pipe 1: DA setup/value, trigger level, configuration
inline constexpr std::uint8_t kCmdCounter0 = 2;  // pipe 1
inline constexpr std::uint8_t kCmdDigitalOut = 3;  // pipe 1
inline constexpr std::uint8_t kCmdCounter1 = 5;  // pipe 1
inline constexpr std::uint8_t kCmdCounter2 = 6;  // pipe 1

// The open-time configuration, bytes 0-3 (then zeros).
inline constexpr std::uint8_t kConfiguration[4] = {0x01, 0x1F, 0x00, 0x10};

// Bit 3 of byte 3 of a general command marks the DA setup packet.
inline constexpr std::uint8_t kDaSetupFlag = 0x08;

// AD parameter packet offsets.
namespace adparam {
inline constexpr std::size_t kFirstChannel = 1;
inline constexpr std::size_t kLastChannel = 2;
inline constexpr std::size_t kModeByte = 3;   // bit0 ADMode, bits1-2 TriggerMode, bit3 TriggerType, bits4-5 TriggerDir
inline constexpr std::size_t kInputByte = 4;  // bit0 TriggerSource, bit1 GroundingMode, bits2-3 InputRange
inline constexpr std::size_t kDivider = 5;    // int32 LE: 40 MHz / Frequency
inline constexpr std::size_t kTicks = 9;      // int32 LE: GroupInterval x 40
inline constexpr std::size_t kLoops = 13;     // uint16 LE
inline constexpr std::size_t kGains = 15;
inline constexpr std::size_t kCheckStsMode = 16;
inline constexpr std::size_t kTrigWindow = 17;
inline constexpr std::size_t kEnd = 18;       // bytes from here on are zero
inline constexpr std::int32_t kBaseClockHz = 40'000'000;
inline constexpr std::int32_t kTicksPerMicrosecond = 40;
inline constexpr std::int32_t kReleaseDivider = 267;
// Bit positions within the mode byte and the input byte.
inline constexpr unsigned kAdModeShift = 0;         // mode byte, 1 bit
inline constexpr unsigned kTriggerModeShift = 1;    // mode byte, 2 bits
inline constexpr unsigned kTriggerTypeShift = 3;    // mode byte, 1 bit
inline constexpr unsigned kTriggerDirShift = 4;     // mode byte, 2 bits
inline constexpr unsigned kTriggerSourceShift = 0;  // input byte, 1 bit
inline constexpr unsigned kGroundingModeShift = 1;  // input byte, 1 bit
inline constexpr unsigned kInputRangeShift = 2;     // input byte, 2 bits
}  // namespace adparam

// AD start/stop packet (pipe 0, kCmdAdRun). The start packet repeats bytes
// 2-17 of the parameter packet sent just before it; the stop packet is zero
// beyond byte 1.
namespace adrun {
inline constexpr std::size_t kAction = 1;
inline constexpr std::uint8_t kStart = 1;
inline constexpr std::uint8_t kStop = 0;
}  // namespace adrun

// Trigger level (pipe 1, kCmdGeneral): byte 1 zero, bytes 2-3 the 12-bit
// level code, uint16 LE.
namespace triglevel {
inline constexpr std::size_t kCode = 2;
inline constexpr std::int32_t kMaxCode = 4095;
}  // namespace triglevel

// Counter load (pipe 1, kCmdCounter0/1/2).
namespace counter {
inline constexpr std::size_t kMode = 1;   // counterMode AND kModeMask
inline constexpr std::size_t kValue = 2;  // uint32 LE
inline constexpr std::uint8_t kModeMask = 0x07;
}  // namespace counter

// Digital outputs (pipe 1, kCmdDigitalOut): bit k of byte kOutputsLow is
// output k, bit k of byte kOutputsHigh is output 8 + k.
namespace digitalout {
inline constexpr std::size_t kOutputsLow = 1;
inline constexpr std::size_t kOutputsHigh = 2;
}  // namespace digitalout

// Analog output (pipe 1, kCmdGeneral), sent as a setup packet (byte 1 the
// setup code, byte 3 the channel OR kDaSetupFlag) followed by a value packet
// (bytes 1-2 the 12-bit value shifted left by four, uint16 LE; byte 3 the
// channel with bit 3 clear).
namespace da {
inline constexpr std::size_t kSetupCode = 1;
inline constexpr std::size_t kValue = 1;
inline constexpr std::size_t kChannel = 3;
inline constexpr std::uint8_t kSetupCodeMask = 0x07;
inline constexpr std::uint8_t kChannelMask = 0x07;
inline constexpr std::uint32_t kValueMask = 0x0FFF;
inline constexpr unsigned kValueShift = 4;
}  // namespace da

// Status block offsets (512 bytes read from pipe 3).
namespace status {
inline constexpr std::size_t kDigitalInputsLow = 0;   // inputs 0-7
inline constexpr std::size_t kDigitalInputsHigh = 1;  // inputs 8-15
inline constexpr std::size_t kCounter0 = 2;           // uint32 LE; counters 1, 2 at 6, 10
inline constexpr std::size_t kCounterStride = 4;
inline constexpr std::size_t kOverrun = 14;           // bit 0: samples dropped (virtual card)
inline constexpr std::size_t kPhysicalId = 17;
inline constexpr std::size_t kFirmwareVersion = 18;   // uint24 LE
}  // namespace status

}  // namespace tqx::wire
