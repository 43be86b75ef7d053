// The card-frame client: one framed exchange per request, on a stream of the
// connection's own pool.
#include "transport/card_client.h"

#include <algorithm>
#include <new>
#include <utility>

#include "platform/errors.h"
#include "platform/system.h"
#include "wire/card_frames.h"
#include "wire/packet_layout.h"

namespace tqx::platform {

namespace cf = cardframe;

std::shared_ptr<std::atomic<bool>> ServerStates::of(const std::string& server) {
    MutexLock lock(mutex_);
    auto& state = states_[server];
    if (!state) state = std::make_shared<std::atomic<bool>>(false);
    return state;
}

namespace {

// Idle streams a connection keeps for its next requests; a burst of more
// concurrent requests than this closes the extra streams afterwards.
constexpr std::size_t kIdleStreams = 8;

// A stream of the pool, and whether an answer came on it yet.
struct PooledStream {
    std::unique_ptr<CardStream> stream;
    bool fresh = true;  // connected for this request: nothing was answered on it yet
};

class CardFrameConnection final : public DriverConnection {
public:
    CardFrameConnection(std::unique_ptr<CardLink> link, std::shared_ptr<std::atomic<bool>> serverStopped)
        : link_(std::move(link)), stopped_(std::move(serverStopped)) {}
    ~CardFrameConnection() override { close(); }

    void keepFirst(std::unique_ptr<CardStream> first) noexcept {
        PooledStream pooled{std::move(first), true};
        pool_.keep(pooled);
    }

    bool control(std::uint32_t code, void* in, std::uint32_t inLength, void* out, std::uint32_t outLength,
                 std::uint32_t* bytesReturned) noexcept override;

    bool close() noexcept override {
        pool_.close([](PooledStream& pooled) { pooled.stream.reset(); });
        return true;
    }

private:
    // How one exchange ended.
    enum class Ending { Answered, CardGone, Garbled, TimedOut, Refused };

    static bool fail(std::uint32_t error) noexcept {
        setLastError(error);
        return false;
    }
    bool borrow(PooledStream& pooled, std::chrono::milliseconds bound) noexcept;
    Ending exchange(CardStream& stream, std::uint32_t code, void* in, std::uint32_t inLength, void* out,
                    std::uint32_t outLength, bool waitsForSamples, std::chrono::milliseconds bound,
                    cf::AnswerHeader& answer, std::uint32_t& received) noexcept;

    const std::unique_ptr<CardLink> link_;
    // Once the card has gone, no request on this handle reaches a card again,
    // even if a new server later offers a card under the same name.
    std::atomic<bool> gone_{false};
    // A request to this card's server went unanswered past its bound, and
    // no answer came since.
    const std::shared_ptr<std::atomic<bool>> stopped_;
    IdlePool<PooledStream, kIdleStreams> pool_;
};

bool CardFrameConnection::borrow(PooledStream& pooled, std::chrono::milliseconds bound) noexcept {
    if (pool_.take(pooled)) return true;
    ConnectFailure failure = ConnectFailure::Other;
    pooled = PooledStream{link_->connect(bound, failure), true};
    if (pooled.stream) return true;
    switch (failure) {
        case ConnectFailure::Gone:
            // The card's stream is gone or nobody answers on it: it was unplugged.
            gone_.store(true, std::memory_order_release);
            return fail(kErrorDeviceNotConnected);
        case ConnectFailure::NotTaken:
            stopped_->store(true, std::memory_order_release);
            return fail(kErrorSemTimeout);
        default: return false;  // the link set the last-error value
    }
}

CardFrameConnection::Ending CardFrameConnection::exchange(CardStream& stream, std::uint32_t code, void* in,
                                                          std::uint32_t inLength, void* out,
                                                          std::uint32_t outLength, bool waitsForSamples,
                                                          std::chrono::milliseconds bound,
                                                          cf::AnswerHeader& answer, std::uint32_t& received) noexcept {
    const bool sendsOut = cf::outBufferIsSent(code);
    const cf::RequestHeader request{cf::kRequestMagic, code, inLength, outLength};
    CardStream::Piece parts[3] = {{&request, sizeof request}, {in, inLength}, {out, sendsOut ? outLength : 0u}};
    if (const StreamResult r = stream.send(parts, 3, bound); r != StreamResult::Done)
        return r == StreamResult::TimedOut ? Ending::TimedOut : Ending::Refused;

    // A command or status answer has one deadline in all; samples may take
    // as long as they keep coming.
    const ReceiveBound receiveBound{waitsForSamples ? CardClock::time_point::max() : CardClock::now() + bound,
                                    bound};
    auto* outBytes = static_cast<char*>(out);
    bool answering = false;  // an answer frame has arrived
    auto lost = [&](StreamResult r) {
        if (r == StreamResult::TimedOut) return Ending::TimedOut;
        return answering ? Ending::CardGone : Ending::Refused;
    };
    for (;;) {
        if (const StreamResult r = stream.receive(&answer, sizeof answer, receiveBound); r != StreamResult::Done)
            return lost(r);
        answering = true;
        if (answer.kind == cf::kData || answer.kind == cf::kDataLast) {
            if (answer.length > outLength - received) return Ending::Garbled;
            // Straight into the caller's buffer: no staging copy.
            if (answer.length > 0) {
                if (const StreamResult r = stream.receive(outBytes + received, answer.length, receiveBound);
                    r != StreamResult::Done)
                    return lost(r);
            }
            received += answer.length;
            if (answer.kind == cf::kData) continue;
            return Ending::Answered;
        }
        if (answer.kind == cf::kDone) {
            if (answer.length > inLength) return Ending::Garbled;
            if (answer.length > 0) {
                if (const StreamResult r = stream.receive(in, answer.length, receiveBound); r != StreamResult::Done)
                    return lost(r);
            }
            return Ending::Answered;
        }
        return Ending::Garbled;
    }
}

bool CardFrameConnection::control(std::uint32_t code, void* in, std::uint32_t inLength, void* out,
                                  std::uint32_t outLength, std::uint32_t* bytesReturned) noexcept {
    std::uint32_t ownCount = 0;
    if (bytesReturned == nullptr) bytesReturned = &ownCount;
    *bytesReturned = 0;
    if (pool_.closed()) return fail(kErrorInvalidHandle);
    if ((in == nullptr && inLength != 0) || (out == nullptr && outLength != 0)) return fail(kErrorNoAccess);
    if (inLength > cf::kMaxInLength) return fail(kErrorInvalidParameter);
    if (gone_.load(std::memory_order_acquire)) return fail(kErrorDeviceNotConnected);

    // A sample read may wait for samples as long as they keep coming; any
    // other request is answered at once.
    const bool waitsForSamples = wire::bulkTarget(code, in, inLength).samples();
    const std::chrono::milliseconds bound = waitsForSamples                            ? kReadSilenceTimeout
                                            : stopped_->load(std::memory_order_acquire) ? kStoppedServerTimeout
                                                                                       : kAnswerTimeout;
    PooledStream pooled;
    if (!borrow(pooled, waitsForSamples ? kAnswerTimeout : bound)) return false;

    cf::AnswerHeader answer{};
    std::uint32_t received = 0;
    Ending ending = exchange(*pooled.stream, code, in, inLength, out, outLength, waitsForSamples, bound, answer,
                             received);
    // A server out of descriptors takes a stream only to close it; one that
    // answered on this stream before and closes it now is gone.
    if (ending == Ending::Refused && !pooled.fresh) ending = Ending::CardGone;

    if (ending != Ending::Answered) {
        // The stream may still carry the rest of this answer: never reused.
        pooled.stream.reset();
        *bytesReturned = received;
        switch (ending) {
            case Ending::Garbled: return fail(kErrorIoDevice);
            case Ending::TimedOut:
                stopped_->store(true, std::memory_order_release);
                return fail(kErrorSemTimeout);
            case Ending::Refused: return fail(kErrorBusy);
            default:
                gone_.store(true, std::memory_order_release);
                return fail(kErrorDeviceNotConnected);
        }
    }
    if (stopped_->load(std::memory_order_relaxed)) stopped_->store(false, std::memory_order_release);
    pooled.fresh = false;
    if (!pool_.keep(pooled)) pooled.stream.reset();

    // The count of a transfer into the output buffer is what arrived there;
    // for the other requests it is the card's own figure, within the buffers.
    const std::uint32_t method = cf::transferMethod(code);
    if (method == cf::kMethodDirectOut || method == cf::kMethodBuffered)
        *bytesReturned = received;
    else
        *bytesReturned = std::min(answer.bytesReturned, std::max(inLength, outLength));

    if (answer.status == kErrorSuccess) return true;
    if (answer.status == kErrorDeviceNotConnected) gone_.store(true, std::memory_order_release);
    return fail(answer.status);
}

}  // namespace

std::unique_ptr<DriverConnection> openCardConnection(std::unique_ptr<CardLink> link,
                                                     std::shared_ptr<std::atomic<bool>> serverStopped) noexcept {
    const std::chrono::milliseconds bound =
        serverStopped->load(std::memory_order_acquire) ? kStoppedServerTimeout : kAnswerTimeout;
    ConnectFailure failure = ConnectFailure::Other;
    std::unique_ptr<CardStream> first = link->connect(bound, failure);
    if (!first) {
        if (failure == ConnectFailure::NotTaken) {
            serverStopped->store(true, std::memory_order_release);
            setLastError(kErrorSemTimeout);
        }
        return nullptr;  // otherwise the link set the last-error value
    }
    try {
        auto connection = std::make_unique<CardFrameConnection>(std::move(link), std::move(serverStopped));
        connection->keepFirst(std::move(first));
        return connection;
    } catch (...) {
        setLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
}

}  // namespace tqx::platform
