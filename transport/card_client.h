// The driver client of virtual cards, whatever carries their frames: every
// request is one framed exchange (wire/card_frames.h) on a byte stream that
// no other request uses at the same time. The streams are the link's: a
// Unix-domain socket per exchange on Linux (transport/linux), a named-pipe
// instance on Windows (transport/windows). What a request waits for, what a
// garbled or missing answer means and what the caller is told are decided
// here once, the same on both.
//
// Bounds. A command or a status read fails with 121 once its answer has not
// come in full within kAnswerTimeout of the request, however the bytes
// trickle in; a sample read fails once no byte has come for
// kReadSilenceTimeout, and goes on as long as samples keep coming. After a
// request past its bound, the commands and status reads of every connection
// to that card's server wait only kStoppedServerTimeout until the server
// answers again, and a server with no free stream fails them as soon as that
// is known: a stopped server ends a sequence of requests, or a search through
// its cards, quickly. A stream whose exchange failed is closed, never reused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/thread_annotations.h"
#include "transport/driver.h"
#include "transport/idle_pool.h"

namespace tqx::platform {

using CardClock = std::chrono::steady_clock;

// How long the requests to a server that has stopped answering wait.
inline constexpr std::chrono::milliseconds kStoppedServerTimeout{100};

// How long one receive may take: it ends as TimedOut at `deadline`, or once
// no byte has arrived for `silence`, whichever comes first.
struct ReceiveBound {
    CardClock::time_point deadline;
    std::chrono::milliseconds silence;

    // The time left of both bounds from `now`, at most `silence`; zero once
    // the deadline has passed.
    std::chrono::milliseconds waitFrom(CardClock::time_point now) const noexcept {
        if (now >= deadline) return std::chrono::milliseconds{0};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        return left < silence ? left : silence;
    }
};

// How a transfer on a stream ended.
enum class StreamResult {
    Done,      // every byte moved
    Closed,    // the peer closed the stream (at once or part-way), or it failed
    TimedOut,  // the bound passed first
};

// One byte stream to a card: carries one exchange at a time.
class CardStream {
public:
    virtual ~CardStream() = default;

    struct Piece {
        const void* data;
        std::size_t length;
    };
    // Sends every byte of the `count` pieces (empty ones are skipped) within
    // `bound`. The pieces may be used up on the way.
    virtual StreamResult send(Piece* pieces, int count, std::chrono::milliseconds bound) noexcept = 0;
    // Receives exactly `length` bytes into `buffer` within `bound`.
    virtual StreamResult receive(void* buffer, std::size_t length, const ReceiveBound& bound) noexcept = 0;
};

// Why a new stream could not be had.
enum class ConnectFailure {
    Gone,      // nobody serves the card (any more)
    NotTaken,  // the server takes no new stream now: it has stopped
    Other,     // another failure; the last-error value says which
};

// The way to one card: opens streams to it.
class CardLink {
public:
    virtual ~CardLink() = default;
    // A new stream, or null with `failure` set. A server whose streams are
    // all busy is waited for at most `bound`.
    virtual std::unique_ptr<CardStream> connect(std::chrono::milliseconds bound,
                                                ConnectFailure& failure) noexcept = 0;
};

// Whether each server has stopped answering, by the server's name (the card
// directory or card place its cards share): set by a request past its
// bound, cleared by any answer in time, shared by the connections to that
// server's cards.
class ServerStates {
public:
    std::shared_ptr<std::atomic<bool>> of(const std::string& server);

private:
    Mutex mutex_;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> states_ GUARDED_BY(mutex_);
};

// Opens a connection over `link`: its first stream is connected at once, so
// that a card nobody serves fails the open. Null with the last-error value
// set: 2 when nobody serves the card, 121 when its server takes no stream,
// 8 without memory, or the link's own code.
std::unique_ptr<DriverConnection> openCardConnection(std::unique_ptr<CardLink> link,
                                                     std::shared_ptr<std::atomic<bool>> serverStopped) noexcept;

}  // namespace tqx::platform
