// A card's side of one connection: reading framed requests and answering
// each from the card model, samples as they come into existence.
#include "sim/card_requests.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "wire/packet_layout.h"

namespace tqx::sim {

namespace cf = tqx::platform::cardframe;

Nanos steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

// Answers that only the server gives.
constexpr std::uint32_t kAnswerInvalidFunction = 1;  // an unknown control code

// The bytes of a request's output buffer that the server keeps: one
// command. A write of another length is refused with 87 (and a request that
// is not a write but carries bytes to the card is answered as without them);
// its bytes are read and dropped as they arrive, before that answer. So what
// a connection holds does not depend on what it announces, and a caller's
// oversized write costs it only that write.
constexpr std::uint32_t kKeptSentBytes = wire::kPacketSize;

// How often a waiting read looks whether its client is still there, and
// how often it takes what samples have come meanwhile.
constexpr Nanos kLivenessInterval = 100'000'000;
constexpr Nanos kDrainInterval = 5'000'000;

std::chrono::steady_clock::time_point toTimePoint(Nanos t) {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(t));
}

// Reads and drops `length` bytes. False when the stream ends first.
bool discard(CardLink& link, std::uint32_t length) {
    std::uint8_t scratch[16384];
    while (length > 0) {
        const std::uint32_t piece = std::min<std::uint32_t>(length, sizeof scratch);
        if (!link.receive(scratch, piece)) return false;
        length -= piece;
    }
    return true;
}

// Numbers the connections, so that the card can tell their commands apart.
std::atomic<std::uint64_t> gConnections{0};

// One connection: its link, its card, and the buffers of its requests.
class Connection {
public:
    Connection(const std::vector<ServedCard*>& cards, std::size_t index, const std::atomic<bool>& stopping,
               CardLink& link)
        : cards_(cards), index_(index), card_(*cards[index]), stopping_(stopping), link_(link),
          sender_(gConnections.fetch_add(1, std::memory_order_relaxed) + 1) {}

    void serve();

private:
    bool answer(const cf::RequestHeader& request);
    bool readSamples(std::uint32_t length);
    std::uint32_t cardsPresent();
    bool haveChunk() noexcept;
    std::uint32_t positionOf(std::size_t index);

    const std::vector<ServedCard*>& cards_;
    const std::size_t index_;
    ServedCard& card_;
    const std::atomic<bool>& stopping_;
    CardLink& link_;
    const std::uint64_t sender_;  // what the card knows this connection's commands by
    std::uint8_t in_[cf::kMaxInLength] = {};
    std::array<std::uint8_t, kKeptSentBytes> sent_{};
    std::vector<std::uint16_t> chunk_;  // samples copied out of the model
};

}  // namespace

// Room for samples copied out of the model, made at the first copy.
bool Connection::haveChunk() noexcept {
    if (!chunk_.empty()) return true;
    try {
        chunk_.resize(kChunkBytes / 2);
    } catch (...) {
        return false;
    }
    return true;
}

std::uint32_t Connection::cardsPresent() {
    std::uint32_t n = 0;
    for (ServedCard* card : cards_) {
        MutexLock lock(card->mutex);
        if (!card->unplugged) ++n;
    }
    return n;
}

// The card's place among the cards still present: the position at which the
// library's enumeration lists it.
std::uint32_t Connection::positionOf(std::size_t index) {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < index; ++i) {
        MutexLock lock(cards_[i]->mutex);
        if (!cards_[i]->unplugged) ++n;
    }
    return n;
}

void Connection::serve() {
    while (!stopping_.load()) {
        cf::RequestHeader request{};
        if (!link_.receive(&request, sizeof request)) return;
        link_.requestArrived();
        // Anything that is not a request ends the connection; the card and
        // the other connections go on.
        if (request.magic != cf::kRequestMagic || request.inLength > cf::kMaxInLength) return;
        const bool sendsOut = cf::outBufferIsSent(request.code);
        if (request.inLength > 0 && !link_.receive(in_, request.inLength)) return;
        if (sendsOut) {
            // Bytes are taken as they arrive: a command into `sent_`, any
            // other length through a small piece of the stack, whatever the
            // request announced.
            if (request.outLength == kKeptSentBytes) {
                if (!link_.receive(sent_.data(), sent_.size())) return;
            } else if (!discard(link_, request.outLength)) {
                return;
            }
        }
        {
            MutexLock lock(card_.mutex);
            if (card_.unplugged) return;  // the client sees the card vanish
        }
        if (!answer(request)) return;
    }
}

bool Connection::answer(const cf::RequestHeader& request) {
    cf::AnswerHeader done{cf::kDone, 0, kAnswerOk, 0};
    cf::AnswerHeader last{cf::kDataLast, 0, kAnswerOk, 0};
    const bool hasPipe = request.inLength >= 4;
    const auto pipe = hasPipe ? static_cast<std::int32_t>(wire::getLe32(in_)) : -1;

    switch (request.code) {
        case wire::kRequestReset: {
            {
                MutexLock lock(card_.mutex);
                card_.model.reset(steadyNow());
                card_.wake.notify_all();
            }
            return link_.send(done, nullptr);
        }
        case wire::kRequestSetInterface: {
            bool fails = false;
            {
                MutexLock lock(card_.mutex);
                fails = card_.model.options().failInterface;
            }
            if (request.inLength < 2) done.status = kAnswerInvalidParameter;
            else if (fails) done.status = kAnswerDeviceFailure;
            return link_.send(done, nullptr);
        }
        case wire::kRequestCreateLowFile:
        case wire::kRequestCloseLowFile:
            return link_.send(done, nullptr);
        case wire::kRequestCurrentId:
        case wire::kRequestDeviceCount: {
            if (request.inLength < 4) {
                done.status = kAnswerInvalidParameter;
                return link_.send(done, nullptr);
            }
            const std::uint32_t value = request.code == wire::kRequestCurrentId ? positionOf(index_) : cardsPresent();
            std::uint8_t word[4];
            wire::putLe32(word, value);
            done.length = 4;
            done.bytesReturned = 4;
            return link_.send(done, word);
        }
        case wire::kRequestBulkWrite: {
            if (!hasPipe) {
                done.status = kAnswerInvalidParameter;
                return link_.send(done, nullptr);
            }
            {
                MutexLock lock(card_.mutex);
                // A write of another length than a command's was not kept.
                done.status = request.outLength == kKeptSentBytes
                                  ? card_.model.write(pipe, sent_.data(), request.outLength, steadyNow(), sender_)
                                  : kAnswerInvalidParameter;
                // A command may start, stop or reshape the stream a read waits for.
                card_.wake.notify_all();
            }
            if (done.status == kAnswerOk) done.bytesReturned = request.outLength;
            return link_.send(done, nullptr);
        }
        case wire::kRequestBulkRead: {
            if (hasPipe && pipe == wire::kPipeSamples) return readSamples(request.outLength);
            if (!hasPipe || pipe != wire::kPipeStatus || request.outLength < wire::kPacketSize) {
                last.status = kAnswerInvalidParameter;
                return link_.send(last, nullptr);
            }
            std::array<std::uint8_t, wire::kPacketSize> block{};
            {
                MutexLock lock(card_.mutex);
                last.status = card_.model.readStatus(block, steadyNow());
            }
            if (last.status != kAnswerOk) return link_.send(last, nullptr);
            last.length = static_cast<std::uint32_t>(block.size());
            last.bytesReturned = last.length;
            return link_.send(last, block.data());
        }
        default:
            done.status = kAnswerInvalidFunction;
            return link_.send(done, nullptr);
    }
}

// The sample pipe: `length` bytes of the stream, sent as they come into
// existence. Ends early, with what was delivered, on stop, reset or unplug
// (995; 1167 for the unplug, which the client takes as the card's end) or
// after kSampleTimeout without a new sample (121).
bool Connection::readSamples(std::uint32_t length) {
    cf::AnswerHeader last{cf::kDataLast, 0, kAnswerOk, 0};
    std::uint32_t delivered = 0;
    const Nanos start = steadyNow();
    Nanos lastTaken = start;
    std::uint64_t interruptions = 0;
    {
        MutexLock lock(card_.mutex);
        interruptions = card_.model.interruptions();
    }
    while (delivered < length) {
        SampleSpan span;
        std::size_t got = 0;
        {
            MutexLock lock(card_.mutex);
            for (;;) {
                if (stopping_.load()) return false;
                if (card_.unplugged) {
                    last.status = kAnswerNotConnected;
                    break;
                }
                if (card_.model.interruptions() != interruptions) {
                    last.status = kAnswerAborted;
                    break;
                }
                const std::size_t wanted = std::min<std::size_t>(length - delivered, kChunkBytes);
                const Nanos now = steadyNow();
                if (card_.model.takeSpan(wanted, span)) {
                    got = span.length;
                    break;
                }
                // Samples go out in pieces of the read, or of a quarter of
                // the card's buffer, whichever is smaller (the card model
                // says when): sending each sample as it is made would wake
                // the reader for every few words, and waiting for the
                // buffer to be full would lose samples to any delay in
                // waking up. A slow stream is still taken every
                // kDrainInterval, as a driver fills the caller's buffer
                // packet by packet, so that a read ended early keeps what
                // had arrived.
                const Nanos readyAt = card_.model.readyTime(wanted, now);
                if (readyAt <= now || now >= lastTaken + kDrainInterval) {
                    if (!haveChunk()) return false;  // no memory for it: the connection ends
                    got = card_.model.readSamples(reinterpret_cast<std::uint8_t*>(chunk_.data()), wanted, now);
                    lastTaken = now;
                    if (got > 0) break;
                    // Nothing came (a slow clock, a group pause): look again
                    // one interval later. Looking again at once would spin
                    // with the card's lock held and keep every command for
                    // this card waiting until the next sample.
                }
                const Nanos timeoutAt = std::max(start, card_.model.newestSampleTime()) + kSampleTimeout;
                if (now >= timeoutAt) {
                    last.status = kAnswerTimeout;
                    break;
                }
                // A client that went away is not waited for any longer.
                if (!link_.stillThere()) return false;
                const Nanos drainAt = readyAt == kNever ? kNever : std::max(now, lastTaken + kDrainInterval);
                const Nanos wakeAt = std::min({readyAt, drainAt, timeoutAt, now + kLivenessInterval});
                if (wakeAt > now) card_.wake.wait_until(lock.forWait(), toTimePoint(wakeAt));
            }
        }
        if (got == 0) break;
        auto send = [&](const cf::AnswerHeader& header) {
            return span.bytes != nullptr ? link_.sendSpan(header, span) : link_.send(header, chunk_.data());
        };
        // The chunk that completes the read carries the answer's end itself.
        if (delivered + got == length)
            return send(cf::AnswerHeader{cf::kDataLast, static_cast<std::uint32_t>(got), kAnswerOk, length});
        if (!send(cf::AnswerHeader{cf::kData, static_cast<std::uint32_t>(got), kAnswerOk, 0})) return false;
        delivered += static_cast<std::uint32_t>(got);
    }
    last.bytesReturned = delivered;
    return link_.send(last, nullptr);
}

void serveConnection(const std::vector<ServedCard*>& cards, std::size_t index, const std::atomic<bool>& stopping,
                     CardLink& link) {
    Connection(cards, index, stopping, link).serve();
}

}  // namespace tqx::sim
