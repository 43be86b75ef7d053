// The parameter packet path as a property: any ADPara record, encoded by the
// library in its normal, release and cleared forms and read by the virtual
// card's firmware, gives back each field cut to its width. The card accepts
// every form and the start and stop packets made from them, and a started
// card samples the channels and the clock that the record asked for.
//
// Input: up to 60 bytes, the fifteen int32 fields of the record (missing
// bytes are zero).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <vector>

#include "TQX5903.h"
#include "analog_in/analog_in.h"
#include "sim/card_model.h"
#include "wire/packet_layout.h"

namespace {

namespace ai = tqx::analog_in;
namespace f = tqx::analog_in::field;
using tqx::sim::AdParamFields;

void require(bool condition) {
    if (!condition) std::abort();
}

std::uint8_t low8(std::int32_t v) { return static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) & 0xFF); }
std::uint8_t lowBits(std::int32_t v, unsigned width) {
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) & ((1u << width) - 1));
}

// What the card should read from the normal form, worked out from the record
// alone: the divider as the truncated quotient in double precision, the ticks
// as the exact product cut to 32 bits.
AdParamFields expectedNormal(const tqx::device::AdParams& p) {
    AdParamFields e;
    e.firstChannel = low8(p[f::FirstChannel]);
    e.lastChannel = low8(p[f::LastChannel]);
    e.adMode = lowBits(p[f::ADMode], 1);
    e.triggerMode = lowBits(p[f::TriggerMode], 2);
    e.triggerType = lowBits(p[f::TriggerType], 1);
    e.triggerDir = lowBits(p[f::TriggerDir], 2);
    e.triggerSource = lowBits(p[f::TriggerSource], 1);
    e.groundingMode = lowBits(p[f::GroundingMode], 1);
    e.inputRange = lowBits(p[f::InputRange], 2);
    const std::int32_t frequency = p[f::Frequency];
    e.divider = frequency == 0 ? 0 : static_cast<std::int32_t>(std::trunc(double{tqx::wire::adparam::kBaseClockHz} / frequency));
    e.groupTicks = static_cast<std::int32_t>(static_cast<std::uint32_t>(
        static_cast<std::uint64_t>(static_cast<std::int64_t>(p[f::GroupInterval]) * 40)));
    e.loops = static_cast<std::uint16_t>(static_cast<std::uint32_t>(p[f::LoopsOfGroup]) & 0xFFFF);
    e.gains = low8(p[f::Gains]);
    e.checkStsMode = low8(p[f::CheckStsMode]);
    e.trigWindow = low8(p[f::TrigWindow]);
    return e;
}

bool zeroFrom(const tqx::device::CommandPacket& packet, std::size_t from) {
    for (std::size_t i = from; i < packet.bytes.size(); ++i)
        if (packet[i] != 0) return false;
    return true;
}

// A test-signal channel's code at a tick of the 40 MHz clock: a full-scale
// sine of (channel - 7) x 100 Hz, whose period is 400,000 ticks.
std::uint16_t sineCode(int channel, std::uint64_t tick) {
    const std::uint64_t phase = (tick % 400'000) * static_cast<std::uint64_t>(channel - 7) % 400'000;
    return static_cast<std::uint16_t>(2048 + std::lround(2047.0 * std::sin(2.0 * std::numbers::pi * phase / 400'000)));
}

// Starts a paced card with the record's normal form and checks the first
// samples: the channel tags run over the scan, and the test signals are
// sampled at the ticks of the decoded divider and group pause.
void checkSampling(const tqx::device::CommandPacket& normal, const AdParamFields& e) {
    if (e.divider <= 0 || e.triggerMode == 1) return;  // no clock, or waiting for a crossing
    std::vector<int> scan;
    for (int c = e.firstChannel & 0x0F;; c = (c + 1) % 16) {
        scan.push_back(c);
        if (c == (e.lastChannel & 0x0F)) break;
    }
    const std::uint64_t divider = static_cast<std::uint64_t>(e.divider);
    const std::uint64_t group = e.adMode ? scan.size() * e.loops : scan.size();
    if (group == 0) return;  // group mode with no loops: nothing is sampled
    const std::uint64_t pause = e.adMode && e.groupTicks > 0 ? static_cast<std::uint64_t>(e.groupTicks) : 0;
    constexpr std::size_t kSamples = 16;
    std::vector<std::uint64_t> ticks(kSamples);
    for (std::size_t n = 0; n < kSamples; ++n) ticks[n] = n / group * (group * divider + pause) + n % group * divider;

    constexpr tqx::sim::Nanos kStart = 1'000'000;
    tqx::sim::CardModel card({}, /*paced=*/true);
    require(card.write(0, normal.bytes.data(), normal.bytes.size(), kStart) == tqx::sim::kAnswerOk);
    const auto start = ai::buildRunPacket(normal, tqx::wire::adrun::kStart);
    require(card.write(0, start.bytes.data(), start.bytes.size(), kStart) == tqx::sim::kAnswerOk);
    // The moment the last of the samples is due (25 ns per tick).
    const std::uint64_t last = ticks.back();
    if (last > static_cast<std::uint64_t>(INT64_MAX / 4 - kStart) / 25) return;
    std::vector<std::uint16_t> words(2 * kSamples, 0xFFFF);
    const std::size_t bytes = card.readSamples(reinterpret_cast<std::uint8_t*>(words.data()), words.size() * 2,
                                               kStart + static_cast<tqx::sim::Nanos>(last * 25));
    require(bytes == kSamples * 2);
    for (std::size_t n = 0; n < kSamples; ++n) {
        const int channel = scan[n % scan.size()];
        const std::uint16_t code = channel < 8 ? 0 : sineCode(channel, ticks[n]);
        require(words[n] == static_cast<std::uint16_t>(channel << 12 | code));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ADPara record;
    std::memset(&record, 0, sizeof record);
    std::memcpy(&record, data, size < sizeof record ? size : sizeof record);
    const tqx::device::AdParams params = ai::toAdParams(record);

    const auto normal = ai::buildParamPacket(params, ai::ParamForm::Normal);
    const auto release = ai::buildParamPacket(params, ai::ParamForm::Release);
    const auto cleared = ai::buildParamPacket(params, ai::ParamForm::Cleared);

    const AdParamFields expected = expectedNormal(params);
    AdParamFields expectedRelease = expected;
    expectedRelease.triggerMode = 0;
    expectedRelease.groundingMode = 0;
    expectedRelease.inputRange = 0;
    expectedRelease.divider = 267;

    for (const auto* packet : {&normal, &release, &cleared}) {
        require((*packet)[0] == tqx::wire::kCmdAdParams);
        // Bits that no field fills, and everything past the body, stay 0.
        require(((*packet)[3] & 0xC0) == 0 && ((*packet)[4] & 0xF0) == 0);
        require(zeroFrom(*packet, tqx::wire::adparam::kEnd));
    }
    require(tqx::sim::decodeAdParams(normal.bytes.data()) == expected);
    require(tqx::sim::decodeAdParams(release.bytes.data()) == expectedRelease);
    require(tqx::sim::decodeAdParams(cleared.bytes.data()) == AdParamFields{});
    require(zeroFrom(cleared, 1));

    // The start packet repeats bytes 2-17 of the parameters; the stop packet
    // carries nothing but its action.
    const auto start = ai::buildRunPacket(normal, tqx::wire::adrun::kStart);
    const auto stop = ai::buildRunPacket(cleared, tqx::wire::adrun::kStop);
    require(start[0] == tqx::wire::kCmdAdRun && start[1] == tqx::wire::adrun::kStart);
    AdParamFields fromStart = tqx::sim::decodeAdParams(start.bytes.data());
    fromStart.firstChannel = expected.firstChannel;
    require(fromStart == expected);
    require(stop[0] == tqx::wire::kCmdAdRun && zeroFrom(stop, 1));

    // The card takes every form in the order of an acquisition, at any time.
    tqx::sim::CardModel card({}, /*paced=*/false);
    for (const auto* packet : {&normal, &start, &release, &cleared, &stop})
        require(card.write(0, packet->bytes.data(), packet->bytes.size(), 0) == tqx::sim::kAnswerOk);

    checkSampling(normal, expected);
    return 0;
}
