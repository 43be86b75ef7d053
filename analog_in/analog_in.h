// Analog input: the ADPara record, its parameter packets, and the start,
// read and stop of an acquisition, plus the analog trigger level.
//
// Interface
//   initDeviceAD(h, params)             copy to the device, send parameters, start, discard 512 words
//   readDeviceAD(h, buffer, n, read)    one bulk read of n words on the sample pipe, into buffer
//   releaseDeviceAD(h)                  release form, wait for the reader (<= 2000 ms), cleared form, stop
//   setDeviceTrigLevel(h, millivolts)   the 12-bit trigger-level code on the command pipe
//   buildParamPacket(params, form)      the parameter packet in its normal, release or cleared form
//   buildRunPacket(paramPacket, action) the start or stop packet made from a parameter packet
//
// Thread safety: no lock is taken anywhere. The supported arrangement is one
// reader thread per device in readDeviceAD and one controlling thread that
// calls the others; releaseDeviceAD and setDeviceTrigLevel may run while the
// reader waits in the driver, sharing the device's readInProgress flag.
// Overlapping calls on one device are safe in any mix: initDeviceAD stores
// the device's adParams whole and releaseDeviceAD reads one whole copy, so
// no packet carries a mix of two records (which record wins between two
// overlapping initialisations is the order the calls happen to take). The
// encoders are pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "TQX5903.h"
#include "device/device.h"

namespace tqx::analog_in {

// --- Acquisition ---------------------------------------------------------------
// Each returns 1 on success and 0 on failure. An invalid handle returns 0
// before anything is stored, sent or logged (except setDeviceTrigLevel, whose
// rejected write is logged like any failed write).

// The record is copied into the device first and stays there whatever follows.
std::int32_t initDeviceAD(device::Handle h, const device::AdParams& params) noexcept;
// REQUIRES: buffer holds nWords words; wordsRead may be null. The count
// (0 at first) is stored on every path, failures included. A null buffer, or
// nWords of 2^31 or more (whose bytes no request length can carry), fails
// with 0 before any request and without a log entry, the latter with last
// error ERROR_INVALID_PARAMETER.
std::int32_t readDeviceAD(device::Handle h, std::uint16_t* buffer, std::uint32_t nWords,
                          std::uint32_t* wordsRead) noexcept;
std::int32_t releaseDeviceAD(device::Handle h) noexcept;
std::int32_t setDeviceTrigLevel(device::Handle h, std::int32_t levelMillivolts) noexcept;

// How long releaseDeviceAD waits at most for an outstanding read.
inline constexpr std::uint32_t kReadWaitLimitMs = 2000;

// The trigger-level code of a level in millivolts: -10000..10000 spans 0..4095.
std::int32_t trigLevelCode(std::int32_t levelMillivolts) noexcept;

// --- The ADPara record -----------------------------------------------------------
// Positions of the fields in device::AdParams, in the record's order.
namespace field {
enum : std::size_t {
    CheckStsMode,
    ADMode,
    FirstChannel,
    LastChannel,
    Frequency,
    InputRange,
    GroupInterval,
    LoopsOfGroup,
    Gains,
    TriggerMode,
    TriggerSource,
    TriggerType,
    TriggerDir,
    TrigWindow,
    GroundingMode,
    Count
};
}  // namespace field

// The names of the fields, in the record's order; the settings store files
// each value under its field's name.
inline constexpr std::array<std::string_view, field::Count> kFieldNames = {
    "CheckStsMode", "ADMode",       "FirstChannel", "LastChannel",   "Frequency",
    "InputRange",   "GroupInterval", "LoopsOfGroup", "Gains",         "TriggerMode",
    "TriggerSource", "TriggerType",  "TriggerDir",   "TrigWindow",    "GroundingMode"};

// The record that stands when nothing is stored for a card.
inline constexpr device::AdParams kDefaultParams = {0, 0, 0, 1, 25000, 3, 1000, 1, 0, 0, 0, 0, 0, 10, 0};

// The caller's record is exactly fifteen consecutive int32 fields in this order.
device::AdParams toAdParams(const ADPara& record) noexcept;
ADPara toRecord(const device::AdParams& params) noexcept;

// --- Packets ---------------------------------------------------------------------
enum class ParamForm {
    Normal,   // every field, as sent by initDeviceAD
    Release,  // no trigger mode, grounding mode or input range; the fixed release divider
    Cleared,  // command code only: every field, the divider and the ticks are 0
};

device::CommandPacket buildParamPacket(const device::AdParams& params, ParamForm form) noexcept;

// The start (wire::adrun::kStart) or stop (kStop) packet: the parameter
// packet with its command code and action byte replaced.
device::CommandPacket buildRunPacket(const device::CommandPacket& paramPacket, std::uint8_t action) noexcept;

// 40,000,000 / frequency truncated toward zero; 0 for a frequency of 0.
std::int32_t clockDivider(std::int32_t frequency) noexcept;
// groupInterval x 40 computed without overflow, cut to its low 32 bits.
std::uint32_t groupTicks(std::int32_t groupInterval) noexcept;

}  // namespace tqx::analog_in
