// The ADPara record and its encoding into the parameter packet.
//
// The library gives the fields no meaning of its own: each one is cut to its
// width in the packet and passed to the card, which decides what its codes
// select. Bit fields are masked before they are shifted, so excess bits of a
// field never reach its neighbour.
#include <cstring>
#include <type_traits>

#include "analog_in/analog_in.h"

namespace tqx::analog_in {

namespace {

namespace ad = wire::adparam;

static_assert(sizeof(ADPara) == sizeof(device::AdParams) && std::is_standard_layout_v<ADPara>,
              "ADPara must stay fifteen consecutive int32 fields");

// The fields that share the mode byte and the input byte. The release form,
// sent while an acquisition winds down, carries neither the trigger mode nor
// the grounding mode nor the input range: their bits stay 0.
struct BitField {
    std::size_t field;
    std::size_t byte;
    unsigned shift;
    unsigned width;
    bool keptInRelease;
};
constexpr BitField kBitFields[] = {
    {field::ADMode, ad::kModeByte, ad::kAdModeShift, 1, true},
    {field::TriggerMode, ad::kModeByte, ad::kTriggerModeShift, 2, false},
    {field::TriggerType, ad::kModeByte, ad::kTriggerTypeShift, 1, true},
    {field::TriggerDir, ad::kModeByte, ad::kTriggerDirShift, 2, true},
    {field::TriggerSource, ad::kInputByte, ad::kTriggerSourceShift, 1, true},
    {field::GroundingMode, ad::kInputByte, ad::kGroundingModeShift, 1, false},
    {field::InputRange, ad::kInputByte, ad::kInputRangeShift, 2, false},
};

// The fields sent as their low 8 bits, one byte each.
struct ByteField {
    std::size_t field;
    std::size_t byte;
};
constexpr ByteField kByteFields[] = {
    {field::FirstChannel, ad::kFirstChannel}, {field::LastChannel, ad::kLastChannel},
    {field::Gains, ad::kGains},               {field::CheckStsMode, ad::kCheckStsMode},
    {field::TrigWindow, ad::kTrigWindow},
};

std::uint32_t bits(std::int32_t value) { return static_cast<std::uint32_t>(value); }

}  // namespace

device::AdParams toAdParams(const ADPara& record) noexcept {
    device::AdParams params;
    std::memcpy(params.data(), &record, sizeof record);
    return params;
}

ADPara toRecord(const device::AdParams& params) noexcept {
    ADPara record;
    std::memcpy(&record, params.data(), sizeof record);
    return record;
}

std::int32_t clockDivider(std::int32_t frequency) noexcept {
    // Integer division truncates toward zero, as the card expects; it cannot
    // overflow because the dividend is positive.
    return frequency == 0 ? 0 : ad::kBaseClockHz / frequency;
}

std::uint32_t groupTicks(std::int32_t groupInterval) noexcept {
    const std::int64_t ticks = std::int64_t{groupInterval} * ad::kTicksPerMicrosecond;
    return static_cast<std::uint32_t>(ticks);
}

device::CommandPacket buildParamPacket(const device::AdParams& params, ParamForm form) noexcept {
    device::CommandPacket packet(wire::kCmdAdParams);
    if (form == ParamForm::Cleared) return packet;
    const bool release = form == ParamForm::Release;

    for (const ByteField& f : kByteFields) packet[f.byte] = static_cast<std::uint8_t>(params[f.field]);
    for (const BitField& f : kBitFields) {
        if (release && !f.keptInRelease) continue;
        const std::uint32_t mask = (1u << f.width) - 1;
        packet[f.byte] = static_cast<std::uint8_t>(packet[f.byte] | (bits(params[f.field]) & mask) << f.shift);
    }
    packet.putLe32(ad::kDivider, bits(release ? ad::kReleaseDivider : clockDivider(params[field::Frequency])));
    packet.putLe32(ad::kTicks, groupTicks(params[field::GroupInterval]));
    packet.putLe16(ad::kLoops, bits(params[field::LoopsOfGroup]) & 0xFFFF);
    return packet;
}

device::CommandPacket buildRunPacket(const device::CommandPacket& paramPacket, std::uint8_t action) noexcept {
    device::CommandPacket packet = paramPacket;
    packet[0] = wire::kCmdAdRun;
    packet[wire::adrun::kAction] = action;
    return packet;
}

}  // namespace tqx::analog_in
