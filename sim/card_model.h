// The virtual TQX5903 card's firmware: what the card does with the packets
// it receives, what its status block says, and the stream of sample words on
// its sample pipe.
//
//   CardModel card({.physicalId = 5}, /*paced=*/true);
//   card.write(1, packet, 512, now);          // a command on pipe 0 or 1
//   card.readStatus(block, now);              // pipe 3
//   card.readSamples(buffer, bytes, now);     // pipe 2: what is there now
//
// Time is given by the caller as a monotonic nanosecond count, so that the
// card can be driven step by step in tests; the server passes the steady
// clock. A paced card produces one sample per period of its clock and keeps
// up to kBufferWords of them until they are read; an unpaced card produces
// samples only when they are read, as fast as they are read.
//
// Thread safety: none. A CardModel belongs to one card of the server, which
// serialises every call under that card's lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "wire/packet_layout.h"

namespace tqx::sim {

class Replay;

using Nanos = std::int64_t;
inline constexpr Nanos kNever = std::numeric_limits<Nanos>::max();

struct CardOptions {
    std::uint8_t physicalId = 0;
    std::uint32_t firmware = 0x010000;  // 24 bits, status bytes 18-20
    // Fault switches for tests of the callers' failure paths.
    bool refuseConfiguration = false;  // the open-time configuration packet fails
    bool failStatus = false;           // every status read fails
    bool failInterface = false;        // kRequestSetInterface fails
    std::int64_t unplugAfterMs = -1;   // the card disappears this long after start; -1 never
    // A recording its inputs play instead of their own signals (sim/replay.h).
    std::shared_ptr<const Replay> replay = nullptr;
};

// Answers of the card, as the driver reports them (Windows error codes).
inline constexpr std::uint32_t kAnswerOk = 0;
inline constexpr std::uint32_t kAnswerInvalidParameter = 87;  // bad length, unknown command
inline constexpr std::uint32_t kAnswerDeviceFailure = 31;     // a fault switch refused the request
inline constexpr std::uint32_t kAnswerTimeout = 121;          // no new sample for kSampleTimeout
inline constexpr std::uint32_t kAnswerAborted = 995;          // stop, reset or unplug ended a read
inline constexpr std::uint32_t kAnswerNotConnected = 1167;    // the card was unplugged

// A waiting sample read gives up after this long without a new sample.
inline constexpr Nanos kSampleTimeout = 1'000'000'000;

// The AD parameter fields as the card's firmware reads them from bytes 1-17
// of a parameter packet (of a start packet too, whose byte 1 is the action
// instead of the first channel): each field at its width in the packet, the
// clock divider and the group ticks as signed 32-bit values.
struct AdParamFields {
    std::uint8_t firstChannel = 0;
    std::uint8_t lastChannel = 0;
    std::uint8_t adMode = 0;         // 1 bit
    std::uint8_t triggerMode = 0;    // 2 bits
    std::uint8_t triggerType = 0;    // 1 bit
    std::uint8_t triggerDir = 0;     // 2 bits
    std::uint8_t triggerSource = 0;  // 1 bit
    std::uint8_t groundingMode = 0;  // 1 bit
    std::uint8_t inputRange = 0;     // 2 bits
    std::int32_t divider = 0;
    std::int32_t groupTicks = 0;
    std::uint16_t loops = 0;
    std::uint8_t gains = 0;
    std::uint8_t checkStsMode = 0;
    std::uint8_t trigWindow = 0;
    bool operator==(const AdParamFields&) const = default;
};
// REQUIRES: packet holds at least wire::adparam::kEnd bytes.
AdParamFields decodeAdParams(const std::uint8_t* packet) noexcept;

// Sample bytes the card hands out without copying them; `owner` keeps them
// alive while they are being sent.
struct SampleSpan {
    std::shared_ptr<const std::vector<std::uint16_t>> owner;
    const std::uint8_t* bytes = nullptr;
    std::size_t length = 0;
};

class CardModel {
public:
    // The card's sample buffer, in 16-bit words.
    static constexpr std::size_t kBufferWords = 65536;
    // A waiting read takes the buffer's words once this many are there (a
    // quarter of the buffer: 0.4 ms at 40 MS/s, leaving 1.2 ms before the
    // buffer overruns).
    static constexpr std::size_t kHandOverWords = kBufferWords / 4;

    CardModel(const CardOptions& options, bool paced);
    ~CardModel();
    CardModel(const CardModel&) = delete;
    CardModel& operator=(const CardModel&) = delete;

    const CardOptions& options() const noexcept;

    // A packet written to pipe 0 or 1. Anything but a 512-byte packet of a
    // known command, zero beyond its body, is refused with
    // kAnswerInvalidParameter and changes nothing. `sender` tells apart
    // callers whose commands may arrive interleaved (the server gives each
    // connection its own): the two packets of an analog-output write come
    // from one sender back to back.
    std::uint32_t write(std::int32_t pipe, const std::uint8_t* packet, std::size_t length, Nanos now,
                        std::uint64_t sender = 0);

    // The status block of pipe 3 (kAnswerDeviceFailure with failStatus).
    std::uint32_t readStatus(std::array<std::uint8_t, wire::kPacketSize>& block, Nanos now);

    // Stops any acquisition, empties the sample buffer, and returns the
    // digital and analog outputs and the counters to 0.
    void reset(Nanos now);

    // The card leaves the bus: every later request fails.
    void unplug() noexcept;
    bool unplugged() const noexcept;

    // --- Sample pipe ------------------------------------------------------
    // Counts the events that end a waiting read (stop, reset, unplug). A
    // read that sees it change ends with kAnswerAborted.
    std::uint64_t interruptions() const noexcept;

    // Takes up to maxBytes of the sample stream that exist at `now` into
    // dst (which must be 2-byte aligned) and returns how many it took. The
    // stream is a byte stream: an odd count leaves the high byte of the last
    // word for the next read.
    std::size_t readSamples(std::uint8_t* dst, std::size_t maxBytes, Nanos now);

    // Like readSamples, without a copy, where the card can (an unpaced card
    // whose stream repeats within a few megabytes). False when it cannot;
    // readSamples then does the work.
    bool takeSpan(std::size_t maxBytes, SampleSpan& span);

    // When a read that wants `wantedBytes` should take what there is: when
    // that many bytes of the stream exist, or when the buffer holds
    // kHandOverWords, whichever comes first (now when that is so already;
    // kNever when no sample will come without a new command). A card hands
    // its samples over as they come, whatever the size of the read, so a
    // large read never waits for the buffer to be full: the rest of the
    // buffer is room for the reader's wake-up delay. A waiting read sleeps
    // until then or until a command arrives.
    Nanos readyTime(std::size_t wantedBytes, Nanos now);

    // When the newest sample entered the stream (kNever-free: a time before
    // any sample when there is none). A waiting read gives up
    // kSampleTimeout after max(its start, this).
    Nanos newestSampleTime() const noexcept;

    // Status byte 14 bit 0: samples were dropped since the last start.
    bool overrun() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tqx::sim
