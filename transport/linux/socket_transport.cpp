// The driver client of virtual cards: every request is one framed exchange on
// a card socket (see card_socket.h), on a socket that no other request uses
// at the same time.
#include "transport/linux/socket_transport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "wire/packet_layout.h"
#include "platform/linux/errors.h"
#include "transport/linux/card_socket.h"
#include "platform/system.h"

namespace tqx::platform {

namespace {

using cardsocket::AnswerHeader;
using cardsocket::Received;
using cardsocket::receiveAll;
using cardsocket::RequestHeader;

// Large socket buffers let a 64 Ki-word sample read cross in one piece.
constexpr int kSocketBufferBytes = 4 << 20;
// Idle sockets a connection keeps for its next requests; a burst of more
// concurrent requests than this closes the extra sockets afterwards.
constexpr std::size_t kIdleSockets = 8;
// Once a request to a card's server has gone unanswered past its bound, the
// server is taken to be stopped: the commands and status reads that follow,
// on any connection to its cards, wait only this long, so that a sequence of
// them (the end of an acquisition, a search through the cards) fails within
// about one bound rather than one per request. The first answer that
// arrives in time ends that state; a server that answers again is used as
// before. Sample reads keep their own bound, which the card's pace sets.
constexpr std::chrono::milliseconds kStoppedCardAnswerTimeout{100};

timeval toTimeval(std::chrono::milliseconds bound) noexcept {
    return timeval{static_cast<time_t>(bound.count() / 1000), static_cast<suseconds_t>(bound.count() % 1000 * 1000)};
}

// Connects to a card socket. Non-blocking, so that a server that no longer
// takes connections (stopped, or with its queue of waiting connections full)
// refuses at once with EAGAIN instead of holding the caller in connect. The
// socket is blocking afterwards, each send bounded by kAnswerTimeout.
int connectCard(const std::string& path) noexcept {
    const cardsocket::SocketAddress address(path);
    if (!address.valid()) return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    const timeval sendBound = toTimeval(kAnswerTimeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendBound, sizeof sendBound);
    int result;
    do {
        result = connect(fd, address.get(), address.size());
    } while (result != 0 && errno == EINTR);
    if (result != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// A socket to the card, with the receive bound it is set to.
struct PooledSocket {
    int fd = -1;
    std::chrono::milliseconds receiveBound{0};
    bool fresh = true;  // connected for this request: nothing was answered on it yet
};

class CardConnection final : public DriverConnection {
public:
    CardConnection(std::string path, int firstSocket, std::shared_ptr<std::atomic<bool>> serverStopped)
        : path_(std::move(path)), stopped_(std::move(serverStopped)) {
        idle_.reserve(kIdleSockets);
        idle_.push_back(PooledSocket{firstSocket});
    }
    ~CardConnection() override { close(); }

    bool control(std::uint32_t code, void* in, std::uint32_t inLength, void* out, std::uint32_t outLength,
                 std::uint32_t* bytesReturned) noexcept override;
    bool close() noexcept override;

private:
    // How one exchange ended.
    enum class Ending { Answered, CardGone, Garbled, TimedOut, Refused };

    bool borrowSocket(PooledSocket& socket) noexcept;
    void giveBack(PooledSocket socket) noexcept;
    bool fail(std::uint32_t error) noexcept {
        setLastError(error);
        return false;
    }

    const std::string path_;
    // Once the card has gone, no request on this handle reaches a card again,
    // even if a new server later offers a card under the same name.
    std::atomic<bool> gone_{false};
    std::atomic<bool> closed_{false};
    // A request to this card's server went unanswered past its bound, and
    // no answer came since.
    const std::shared_ptr<std::atomic<bool>> stopped_;
    Mutex mutex_;
    std::vector<PooledSocket> idle_ GUARDED_BY(mutex_);
};

bool CardConnection::borrowSocket(PooledSocket& socket) noexcept {
    {
        MutexLock lock(mutex_);
        if (!idle_.empty()) {
            socket = idle_.back();
            idle_.pop_back();
            return true;
        }
    }
    socket = PooledSocket{connectCard(path_)};
    return socket.fd >= 0;
}

void CardConnection::giveBack(PooledSocket socket) noexcept {
    socket.fresh = false;
    {
        MutexLock lock(mutex_);
        if (idle_.size() < kIdleSockets && !closed_.load(std::memory_order_relaxed)) {
            idle_.push_back(socket);  // within the reserved capacity: no allocation
            return;
        }
    }
    ::close(socket.fd);
}

bool CardConnection::control(std::uint32_t code, void* in, std::uint32_t inLength, void* out,
                             std::uint32_t outLength, std::uint32_t* bytesReturned) noexcept {
    std::uint32_t ownCount = 0;
    if (bytesReturned == nullptr) bytesReturned = &ownCount;
    *bytesReturned = 0;
    if (closed_.load(std::memory_order_acquire)) return fail(kErrorInvalidHandle);
    if ((in == nullptr && inLength != 0) || (out == nullptr && outLength != 0)) return fail(kErrorNoAccess);
    if (inLength > cardsocket::kMaxInLength) return fail(kErrorInvalidParameter);
    if (gone_.load(std::memory_order_acquire)) return fail(kErrorDeviceNotConnected);

    PooledSocket socket;
    if (!borrowSocket(socket)) {
        const int e = errno;
        // The socket is gone or nobody answers on it: the card was unplugged.
        if (e == ENOENT || e == ECONNREFUSED || e == ECONNRESET) {
            gone_.store(true, std::memory_order_release);
            return fail(kErrorDeviceNotConnected);
        }
        // The server takes no more connections: it has stopped.
        if (e == EAGAIN) return fail(kErrorSemTimeout);
        return fail(fromErrno(e));
    }
    const int fd = socket.fd;

    // A sample read may wait for samples as long as they keep coming; any
    // other request is answered at once.
    const bool waitsForSamples =
        code == wire::kRequestBulkRead && inLength >= 4 &&
        wire::getLe32(static_cast<const std::uint8_t*>(in)) == std::uint32_t{wire::kPipeSamples};
    const std::chrono::milliseconds bound = waitsForSamples                            ? kReadSilenceTimeout
                                            : stopped_->load(std::memory_order_acquire) ? kStoppedCardAnswerTimeout
                                                                                       : kAnswerTimeout;
    if (socket.receiveBound != bound) {
        const timeval receiveBound = toTimeval(bound);
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receiveBound, sizeof receiveBound);
        socket.receiveBound = bound;
    }

    const bool sendsOut = cardsocket::outBufferIsSent(code);
    RequestHeader request{cardsocket::kRequestMagic, code, inLength, outLength};
    iovec parts[3] = {{&request, sizeof request}, {in, inLength}, {out, sendsOut ? outLength : 0u}};

    auto* outBytes = static_cast<char*>(out);
    std::uint32_t received = 0;
    bool answering = false;  // an answer frame has arrived
    AnswerHeader answer{};
    Ending ending = Ending::CardGone;
    auto lost = [&](Received r) {
        if (r == Received::TimedOut) return Ending::TimedOut;
        // A server out of descriptors takes a connection only to close it.
        return socket.fresh && !answering ? Ending::Refused : Ending::CardGone;
    };
    if (!cardsocket::sendAll(fd, parts, 3)) {
        ending = errno == EAGAIN ? Ending::TimedOut : lost(Received::Closed);
    } else {
        for (;;) {
            if (const Received r = receiveAll(fd, &answer, sizeof answer, bound); r != Received::All) {
                ending = lost(r);
                break;
            }
            answering = true;
            if (answer.kind == cardsocket::kData || answer.kind == cardsocket::kDataLast) {
                if (answer.length > outLength - received) {
                    ending = Ending::Garbled;
                    break;
                }
                // Straight into the caller's buffer: no staging copy.
                if (const Received r = receiveAll(fd, outBytes + received, answer.length, bound); r != Received::All) {
                    ending = lost(r);
                    break;
                }
                received += answer.length;
                if (answer.kind == cardsocket::kData) continue;
                ending = Ending::Answered;
            } else if (answer.kind == cardsocket::kDone) {
                if (answer.length > inLength) {
                    ending = Ending::Garbled;
                    break;
                }
                if (const Received r = receiveAll(fd, in, answer.length, bound); r != Received::All) {
                    ending = lost(r);
                    break;
                }
                ending = Ending::Answered;
            } else {
                ending = Ending::Garbled;
            }
            break;
        }
    }

    if (ending != Ending::Answered) {
        // The socket may still carry the rest of this answer: never reused.
        ::close(fd);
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
    giveBack(socket);

    // The count of a transfer into the output buffer is what arrived there;
    // for the other requests it is the card's own figure, within the buffers.
    const std::uint32_t method = cardsocket::transferMethod(code);
    if (method == cardsocket::kMethodDirectOut || method == cardsocket::kMethodBuffered)
        *bytesReturned = received;
    else
        *bytesReturned = std::min(answer.bytesReturned, std::max(inLength, outLength));

    if (answer.status == kErrorSuccess) return true;
    if (answer.status == kErrorDeviceNotConnected) gone_.store(true, std::memory_order_release);
    return fail(answer.status);
}

bool CardConnection::close() noexcept {
    MutexLock lock(mutex_);
    closed_.store(true, std::memory_order_release);
    for (const PooledSocket& socket : idle_) ::close(socket.fd);
    idle_.clear();
    return true;
}

}  // namespace

bool SocketTransport::enumerate(const Guid& interfaceClass, std::vector<std::string>& paths) {
    paths.clear();
    if (!(interfaceClass == kCardInterfaceClass)) return true;
    const std::string dir = cardsocket::directoryPath();
    // No directory, or one that is not the user's own: no cards here.
    if (cardsocket::checkDirectory(dir) != 0) return true;
    if (cardsocket::listSockets(dir, paths) != 0) paths.clear();
    return true;
}

std::shared_ptr<std::atomic<bool>> SocketTransport::serverStopped(const std::string& cardPath) {
    const std::string directory = cardPath.substr(0, cardPath.rfind('/') + 1);
    MutexLock lock(mutex_);
    auto& state = servers_[directory];
    if (!state) state = std::make_shared<std::atomic<bool>>(false);
    return state;
}

std::unique_ptr<DriverConnection> SocketTransport::open(const std::string& path) {
    const int fd = connectCard(path);
    if (fd < 0) {
        // EAGAIN: the server takes no more connections; it has stopped.
        if (errno == EAGAIN) setLastError(kErrorSemTimeout);
        else setLastErrorFromErrno(errno);
        return nullptr;
    }
    try {
        return std::make_unique<CardConnection>(path, fd, serverStopped(path));
    } catch (...) {
        ::close(fd);
        setLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
}

}  // namespace tqx::platform
