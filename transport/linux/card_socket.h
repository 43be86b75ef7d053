// Virtual cards on this platform: each card is a Unix-domain stream socket in
// the user's card directory, and every driver request travels over such a
// socket as one framed exchange. This header is the one description of both
// the place and the framing; the library's socket transport and the card
// server (`tqx5903 sim`) include it and nothing else of each other.
//
// The functions here are plain POSIX: they keep no state, report failures as
// errno values and may be called from any thread.
//
// One request on a card socket is one exchange of the frames of
// wire/card_frames.h.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "wire/card_frames.h"

namespace tqx::platform::cardsocket {

// The most cards one server offers: the library's searches try 32 positions.
inline constexpr int kMaxCards = 32;

// The card directory: $XDG_RUNTIME_DIR/tqx5903 when that variable holds an
// absolute path, else /tmp/tqx5903-<uid>. The path is not checked here.
std::string directoryPath();

// 0 when `dir` is a real directory (not a symbolic link) owned by the calling
// user that nobody else can enter (no group or other permission bits);
// ENOENT when it does not exist, ENOTDIR when it is something else, EPERM
// when another user owns it, EACCES when others have any access to it,
// another errno otherwise.
int checkDirectory(const std::string& dir);

// Creates `dir` with mode 0700 (whatever the umask) when it is absent (its
// parent must exist), then checks it as checkDirectory does.
int prepareDirectory(const std::string& dir);

// File name of the card socket at a server's position 0..kMaxCards-1. Names
// sort (byte-wise) in position order, so the listing order of a directory is
// the order of the server's cards.
std::string socketName(int position);

// True for the names socketName produces.
bool isSocketName(const std::string& name);

// Full paths of the sockets in `dir`, sorted by name. Other kinds of entries
// are left out. 0, or an errno when the directory cannot be read.
int listSockets(const std::string& dir, std::vector<std::string>& paths);

// Longest socket path that fits into a socket address as it is.
std::size_t maxSocketPathLength();

// The socket address of the card socket at `path`, to bind or connect to
// while this object lives. A path too long for a socket address (a card
// directory deep in a temporary tree) is reached through a descriptor of its
// directory, /proc/self/fd/N/NAME, which the object holds open. valid() is
// false, with errno set, when neither way works.
class SocketAddress {
public:
    explicit SocketAddress(const std::string& path) noexcept;
    ~SocketAddress();
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;

    bool valid() const noexcept { return valid_; }
    const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&address_); }
    socklen_t size() const noexcept { return sizeof address_; }

private:
    sockaddr_un address_{};
    int directory_ = -1;
    bool valid_ = false;
};

// ---- Framing ---------------------------------------------------------------

// Sends every byte of the `count` iovecs, going on after partial sends and
// interruptions; the iovecs are used up on the way. MSG_NOSIGNAL: a peer
// that went away is a failed send (false, errno set), never SIGPIPE.
bool sendAll(int fd, iovec* parts, int count) noexcept;

// How a receive ended.
enum class Received {
    All,       // every byte came
    Closed,    // the peer closed the stream first (at once or part-way), or it failed
    TimedOut,  // the socket's receive timeout (SO_RCVTIMEO) passed without a byte
};

// Receives exactly `length` bytes into `buffer`. Both ends of a card socket
// answer within microseconds while they are busy, and a thread that has gone
// to sleep costs more than that to wake (on a virtual machine many times
// more): so the receive first looks for arriving bytes for a few tens of
// microseconds, yielding the processor between looks (the peer may be
// waiting for this very processor), and only then sleeps in the kernel. Each
// sleep is bounded by the socket's receive timeout, if it has one; a signal
// that interrupts a sleep ends the receive as TimedOut once no byte has come
// for `silence`, and otherwise only restarts it. Bytes that keep coming
// restart the sleeps; the receive still ends as TimedOut once `deadline` has
// passed without every byte (the caller sets the receive timeout no longer
// than the time left, so that the last sleep ends near the deadline).
//
// `spin` is how long the receive looks before it sleeps; a caller that knows
// the bytes will not come that soon passes 0 and sleeps at once.
inline constexpr std::chrono::nanoseconds kReceiveSpin{50'000};
Received receiveAll(int fd, void* buffer, std::size_t length,
                    std::chrono::nanoseconds silence = std::chrono::nanoseconds::max(),
                    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
                    std::chrono::nanoseconds spin = kReceiveSpin) noexcept;

// The framing (wire/card_frames.h), under this namespace too.
using namespace tqx::platform::cardframe;

}  // namespace tqx::platform::cardsocket
