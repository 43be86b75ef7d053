// The frames of one driver request on a virtual card's stream, the same on
// every platform (a Unix-domain socket on Linux, a named pipe on Windows):
//
//   client -> card  RequestHeader, then inLength bytes of the input buffer,
//                   then, for requests whose output buffer carries data to the
//                   card (transfer method "direct, in"), outLength bytes of it.
//   card -> client  any number of AnswerHeader{kData} frames, each followed by
//                   that many bytes for the output buffer (appended in order),
//                   ended by exactly one kDataLast frame (its bytes are the
//                   last ones of the output buffer) or one kDone frame (its
//                   bytes are written back over the start of the input buffer,
//                   as a driver does for the "neither" method).
//
// A stream carries one exchange at a time; a client that wants several
// requests outstanding opens several streams to the same card.
#pragma once

#include <cstdint>

namespace tqx::platform::cardframe {

inline constexpr std::uint32_t kRequestMagic = 0x52585154;  // "TQXR"

struct RequestHeader {
    std::uint32_t magic;
    std::uint32_t code;       // the driver request's control code
    std::uint32_t inLength;   // bytes of the input buffer that follow
    std::uint32_t outLength;  // length of the caller's output buffer
};
static_assert(sizeof(RequestHeader) == 16);

// Input buffers of driver requests are a few bytes (a pipe number, an
// interface value, an answer word). A card drops a connection that announces
// more than this.
inline constexpr std::uint32_t kMaxInLength = 64;

enum AnswerKind : std::uint32_t {
    kData = 0x44515854,      // "TXQD": length bytes for the output buffer; more frames follow
    kDataLast = 0x4C515854,  // "TXQL": length bytes for the output buffer; the answer ends here
    kDone = 0x45515854,      // "TXQE": length bytes for the input buffer; the answer ends here
};

struct AnswerHeader {
    std::uint32_t kind;           // an AnswerKind
    std::uint32_t length;         // payload bytes that follow this header
    std::uint32_t status;         // last frame: 0 on success, else a Windows error code
    std::uint32_t bytesReturned;  // last frame: the request's transferred count
};
static_assert(sizeof(AnswerHeader) == 16);

// Transfer method of a control code (bits 0-1), and what it means for the
// buffers on the stream.
inline constexpr std::uint32_t kMethodBuffered = 0;
inline constexpr std::uint32_t kMethodDirectIn = 1;
inline constexpr std::uint32_t kMethodDirectOut = 2;
inline constexpr std::uint32_t kMethodNeither = 3;
inline constexpr std::uint32_t transferMethod(std::uint32_t code) { return code & 3u; }
// The output buffer's bytes go to the card (a bulk write).
inline constexpr bool outBufferIsSent(std::uint32_t code) { return transferMethod(code) == kMethodDirectIn; }

}  // namespace tqx::platform::cardframe
