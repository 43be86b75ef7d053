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
#include <new>

#include "wire/packet_layout.h"
#include "platform/linux/errors.h"
#include "transport/card_client.h"
#include "transport/linux/card_socket.h"
#include "platform/system.h"

namespace tqx::platform {

namespace {

using cardsocket::Received;
using cardsocket::receiveAll;

// Large socket buffers let a 64 Ki-word sample read cross in one piece.
constexpr int kSocketBufferBytes = 4 << 20;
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

// A socket to the card, with the receive timeout it is set to.
class SocketStream final : public CardStream {
public:
    explicit SocketStream(int fd) noexcept : fd_(fd) {}
    ~SocketStream() override { ::close(fd_); }
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    StreamResult send(Piece* pieces, int count, std::chrono::milliseconds /*bound*/) noexcept override {
        // Each send is bounded by the socket's send timeout, kAnswerTimeout.
        iovec parts[4];
        count = std::min(count, 4);
        for (int i = 0; i < count; ++i) parts[i] = {const_cast<void*>(pieces[i].data), pieces[i].length};
        answerPending_ = true;
        if (cardsocket::sendAll(fd_, parts, count)) return StreamResult::Done;
        return errno == EAGAIN ? StreamResult::TimedOut : StreamResult::Closed;
    }

    StreamResult receive(void* buffer, std::size_t length, const ReceiveBound& bound) noexcept override {
        // Each sleep in the kernel is bounded by the socket's receive timeout:
        // the silence bound, or less when the deadline is nearer. A few
        // milliseconds of slack spare a system call on every request.
        const std::chrono::milliseconds wait = bound.waitFrom(CardClock::now());
        if (wait <= std::chrono::milliseconds{0}) return StreamResult::TimedOut;
        if (wait > timeout_ || wait + kTimeoutSlack < timeout_) {
            const timeval receiveBound = toTimeval(wait);
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &receiveBound, sizeof receiveBound);
            timeout_ = wait;
        }
        // The first bytes of an answer: looked for before sleeping only
        // while answers come within the look (see spinFor).
        const bool first = answerPending_;
        answerPending_ = false;
        const auto start = first ? CardClock::now() : CardClock::time_point{};
        const Received r = receiveAll(fd_, buffer, length, bound.silence, bound.deadline,
                                      first ? spinFor() : cardsocket::kReceiveSpin);
        if (first && r == Received::All) learn(CardClock::now() - start);
        switch (r) {
            case Received::All: return StreamResult::Done;
            case Received::TimedOut: return StreamResult::TimedOut;
            default: return StreamResult::Closed;
        }
    }

private:
    static constexpr std::chrono::milliseconds kTimeoutSlack{5};
    // A card busy streaming answers within microseconds, and looking for the
    // answer a few tens of microseconds saves the far dearer wake-up from a
    // sleep. A paced card's answer comes only when its samples have: the
    // look would only burn the processor. So the look is made while recent
    // answers came within it, and otherwise only every kProbeEvery-th
    // answer, to notice when they come quickly again.
    static constexpr int kProbeEvery = 16;
    std::chrono::nanoseconds spinFor() noexcept {
        if (slowAnswers_ == 0) return cardsocket::kReceiveSpin;
        return slowAnswers_ % kProbeEvery == 0 ? cardsocket::kReceiveSpin : std::chrono::nanoseconds{0};
    }
    void learn(CardClock::duration took) noexcept {
        if (took <= cardsocket::kReceiveSpin) slowAnswers_ = 0;
        else ++slowAnswers_;
    }

    const int fd_;
    std::chrono::milliseconds timeout_{0};  // SO_RCVTIMEO; 0: none
    bool answerPending_ = false;  // a request went out; its answer's first bytes are next
    unsigned slowAnswers_ = 0;    // answers in a row that came after the look
};

// The way to one card socket.
class SocketLink final : public CardLink {
public:
    explicit SocketLink(std::string path) : path_(std::move(path)) {}

    std::unique_ptr<CardStream> connect(std::chrono::milliseconds /*bound*/,
                                        ConnectFailure& failure) noexcept override {
        const int fd = connectCard(path_);
        if (fd < 0) {
            const int e = errno;
            // The socket is gone or nobody answers on it: the card was unplugged.
            // EAGAIN: the server takes no more connections; it has stopped.
            failure = e == ENOENT || e == ECONNREFUSED || e == ECONNRESET ? ConnectFailure::Gone
                      : e == EAGAIN                                        ? ConnectFailure::NotTaken
                                                                           : ConnectFailure::Other;
            setLastErrorFromErrno(e);
            return nullptr;
        }
        std::unique_ptr<CardStream> stream(new (std::nothrow) SocketStream(fd));
        if (!stream) {
            ::close(fd);
            failure = ConnectFailure::Other;
            setLastError(kErrorNotEnoughMemory);
        }
        return stream;
    }

private:
    const std::string path_;
};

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

std::unique_ptr<DriverConnection> SocketTransport::open(const std::string& path) {
    try {
        const std::string directory = path.substr(0, path.rfind('/') + 1);
        return openCardConnection(std::make_unique<SocketLink>(path), servers_.of(directory));
    } catch (...) {
        setLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
}

}  // namespace tqx::platform
