// How the card server sends its answers: answer frames, and the sample
// frames of a read, whose bytes go into the socket without a copy where the
// system allows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "transport/linux/card_socket.h"
#include "sim/card_model.h"
#include "sim/card_requests.h"

namespace tqx::sim {

// Sends a header and its payload (header.length bytes; none when payload is
// null). A client that went away is a failed send, never SIGPIPE.
bool sendFrame(int fd, const platform::cardsocket::AnswerHeader& header, const void* payload);

// The sample frames of one connection. Bytes that the card model hands out
// from its stored stream (a SampleSpan) are not copied into the socket:
// they are mapped into a pipe (vmsplice) and moved from there into the
// socket (splice), so that the client's receive is the only copy on their
// way, as a card's DMA fills host memory without the processor. The socket
// then refers to the span's memory until the client has read it; a client
// reads a whole answer before it sends its next request, so the spans of an
// answer are held until the next request arrives or the connection ends.
// Where the system cannot splice, the bytes are sent as usual. Used by the
// connection's own thread only.
class SampleSender {
public:
    SampleSender() = default;
    ~SampleSender() { closePipe(); }
    SampleSender(const SampleSender&) = delete;
    SampleSender& operator=(const SampleSender&) = delete;

    // A new request arrived: the client has read every earlier answer.
    void requestArrived() noexcept { held_.clear(); }

    // Sends `header` and then the span's header.length bytes.
    bool send(int fd, const platform::cardsocket::AnswerHeader& header, const SampleSpan& span);

private:
    bool usePipe() noexcept;
    void closePipe() noexcept;
    bool splice(int fd, const std::uint8_t* bytes, std::size_t length);
    bool giveUp(int fd, const std::uint8_t* bytes, std::size_t length);

    int pipe_[2] = {-1, -1};
    bool cannotSplice_ = false;
    std::vector<std::shared_ptr<const std::vector<std::uint16_t>>> held_;
};

}  // namespace tqx::sim
