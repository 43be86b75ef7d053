// The driver client of virtual cards: every request is one framed exchange on
// a card socket (see card_socket.h), on a socket that no other request uses
// at the same time.
#include "platform/linux/socket_transport.h"

#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/errors.h"
#include "platform/linux/card_socket.h"
#include "platform/system.h"

namespace tqx::platform {

namespace {

using cardsocket::AnswerHeader;
using cardsocket::RequestHeader;

// Large socket buffers let a 64 Ki-word sample read cross in one piece.
constexpr int kSocketBufferBytes = 4 << 20;
// Idle sockets a connection keeps for its next requests; a burst of more
// concurrent requests than this closes the extra sockets afterwards.
constexpr std::size_t kIdleSockets = 8;

int connectCard(const std::string& path) noexcept {
    const cardsocket::SocketAddress address(path);
    if (!address.valid()) return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    int result;
    do {
        result = connect(fd, address.get(), address.size());
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// How long a receive looks for arriving bytes before it sleeps in the
// kernel. The card answers most requests, and sends the pieces of a large
// read, within microseconds; a thread that has gone to sleep costs more than
// that to wake (on a virtual machine many times more), and on a stream of
// reads those wake-ups, not the copying, would set the pace. A read that
// waits for samples still sleeps after this short look. The look yields the
// processor between tries, so that it never keeps the server from running.
constexpr std::int64_t kReceiveSpinNs = 50'000;

std::int64_t nowNs() noexcept {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Receives exactly `length` bytes into `buffer`. False when the card closed
// the socket or it failed.
bool receiveAll(int fd, void* buffer, std::size_t length) noexcept {
    auto* p = static_cast<char*>(buffer);
    const std::int64_t spinUntil = nowNs() + kReceiveSpinNs;
    bool spinning = true;
    while (length > 0) {
        if (spinning && nowNs() >= spinUntil) spinning = false;
        const ssize_t n = recv(fd, p, length, spinning ? MSG_DONTWAIT : MSG_WAITALL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && spinning) {
            // The card's server may be waiting for this very processor.
            sched_yield();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

class CardConnection final : public DriverConnection {
public:
    CardConnection(std::string path, int firstSocket) : path_(std::move(path)) {
        idle_.reserve(kIdleSockets);
        idle_.push_back(firstSocket);
    }
    ~CardConnection() override { close(); }

    bool control(std::uint32_t code, void* in, std::uint32_t inLength, void* out, std::uint32_t outLength,
                 std::uint32_t* bytesReturned) noexcept override;
    bool close() noexcept override;

private:
    // How one exchange ended.
    enum class Ending { Answered, CardGone, Garbled };

    int borrowSocket() noexcept;
    void giveBack(int fd) noexcept;
    bool fail(std::uint32_t error) noexcept {
        setLastError(error);
        return false;
    }

    const std::string path_;
    // Once the card has gone, no request on this handle reaches a card again,
    // even if a new server later offers a card under the same name.
    std::atomic<bool> gone_{false};
    std::atomic<bool> closed_{false};
    std::mutex mutex_;
    std::vector<int> idle_;  // guarded by mutex_
};

int CardConnection::borrowSocket() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            const int fd = idle_.back();
            idle_.pop_back();
            return fd;
        }
    }
    return connectCard(path_);
}

void CardConnection::giveBack(int fd) noexcept {
    {
        std::lock_guard lock(mutex_);
        if (idle_.size() < kIdleSockets && !closed_.load(std::memory_order_relaxed)) {
            idle_.push_back(fd);  // within the reserved capacity: no allocation
            return;
        }
    }
    ::close(fd);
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

    const int fd = borrowSocket();
    if (fd < 0) {
        const int e = errno;
        // The socket is gone or nobody answers on it: the card was unplugged.
        if (e == ENOENT || e == ECONNREFUSED || e == ECONNRESET) {
            gone_.store(true, std::memory_order_release);
            return fail(kErrorDeviceNotConnected);
        }
        return fail(fromErrno(e));
    }

    const bool sendsOut = cardsocket::outBufferIsSent(code);
    RequestHeader request{cardsocket::kRequestMagic, code, inLength, outLength};
    iovec parts[3] = {{&request, sizeof request}, {in, inLength}, {out, sendsOut ? outLength : 0u}};

    auto* outBytes = static_cast<char*>(out);
    std::uint32_t received = 0;
    AnswerHeader answer{};
    Ending ending = Ending::CardGone;
    if (cardsocket::sendAll(fd, parts, 3)) {
        for (;;) {
            if (!receiveAll(fd, &answer, sizeof answer)) break;
            if (answer.kind == cardsocket::kData || answer.kind == cardsocket::kDataLast) {
                if (answer.length > outLength - received) {
                    ending = Ending::Garbled;
                    break;
                }
                // Straight into the caller's buffer: no staging copy.
                if (!receiveAll(fd, outBytes + received, answer.length)) break;
                received += answer.length;
                if (answer.kind == cardsocket::kData) continue;
                ending = Ending::Answered;
            } else if (answer.kind == cardsocket::kDone) {
                if (answer.length > inLength) {
                    ending = Ending::Garbled;
                    break;
                }
                if (!receiveAll(fd, in, answer.length)) break;
                ending = Ending::Answered;
            } else {
                ending = Ending::Garbled;
            }
            break;
        }
    }

    if (ending != Ending::Answered) {
        ::close(fd);
        *bytesReturned = received;
        if (ending == Ending::Garbled) return fail(kErrorIoDevice);
        gone_.store(true, std::memory_order_release);
        return fail(kErrorDeviceNotConnected);
    }
    giveBack(fd);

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
    std::lock_guard lock(mutex_);
    closed_.store(true, std::memory_order_release);
    for (const int fd : idle_) ::close(fd);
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

std::unique_ptr<DriverConnection> SocketTransport::open(const std::string& path) {
    const int fd = connectCard(path);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return nullptr;
    }
    try {
        return std::make_unique<CardConnection>(path, fd);
    } catch (...) {
        ::close(fd);
        setLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
}

}  // namespace tqx::platform
