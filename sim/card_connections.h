// The connections of a card server, whatever it listens on (card sockets on
// Linux, card pipes on Windows): every connection is served by a thread of
// its own (sim/card_requests.h), ended from outside when its card is
// unplugged or the server stops, and joined once it has finished. The
// server's way of listening brings, per accepted connection, a ServerLink
// that moves its bytes and knows how to end it.
//
//   CardConnections connections(served, stopping);
//   if (!connections.serve(index, std::make_unique<MyLink>(fd))) ...;  // no thread: closed
//   connections.reapFinished();                // now and then, on the listening thread
//   card.unplug(); connections.endReceiving(index);
//   stopping = true; /* listening ended */ connections.stop();
//
// Locking: `mutex_` guards the list of connections and each one's link
// until its thread has closed it; a link is ended from outside only while
// it is open, so never after its descriptor is gone (and perhaps reused).
// No lock is held while a connection is served or a thread joined, so a
// client that stops reading holds up only its own connection.
//
// Thread safety: serve, reapFinished and endReceiving may be called from
// any thread at the same time; stop once nothing calls serve any more.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/thread_annotations.h"
#include "sim/card_requests.h"
#include "sim/card_server.h"

namespace tqx::sim {

// One accepted connection as the server's way of listening makes it. The
// link owns what it reads and writes through and closes it when it goes,
// which its thread makes happen as soon as serving has ended, so that the
// client sees the end at once.
class ServerLink : public CardLink {
public:
    virtual ~ServerLink() = default;
    // Called from another thread while the link is open (its card was
    // unplugged): an idle connection sees the end of its stream; a read
    // that waits still sends its answer.
    virtual void endReceiving() = 0;
    // As endReceiving, for the server's stop: may end sending too.
    virtual void endAll() { endReceiving(); }
    // Called by the serving thread once serving has ended, before the link
    // is closed: lets the client take what was sent.
    virtual void finish() {}
};

class CardConnections {
public:
    // The server's cards, in card order, and its stop flag: both outlive
    // this, and the cards do not change while connections are served.
    CardConnections(const std::vector<ServedCard*>& cards, const std::atomic<bool>& stopping)
        : cards_(cards), stopping_(stopping) {}
    ~CardConnections() { stop(); }
    CardConnections(const CardConnections&) = delete;
    CardConnections& operator=(const CardConnections&) = delete;

    // Serves `link` to cards[card] on a thread of its own. False when no
    // thread can be made: the link is then closed, and its client sees the
    // card vanish.
    bool serve(std::size_t card, std::unique_ptr<ServerLink> link) EXCLUDES(mutex_);

    // Joins the threads of the connections that have ended.
    void reapFinished() EXCLUDES(mutex_);

    // Ends receiving on every open connection to cards[card].
    void endReceiving(std::size_t card) EXCLUDES(mutex_);

    // Wakes every waiting read (which then sees the stop flag), ends every
    // open connection and joins all their threads. Safe to call twice.
    void stop() EXCLUDES(mutex_);

private:
    struct Connection {
        std::unique_ptr<ServerLink> link;  // guarded by mutex_; null once its thread closed it
        std::size_t card = 0;
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void run(Connection& connection) EXCLUDES(mutex_);

    const std::vector<ServedCard*>& cards_;
    const std::atomic<bool>& stopping_;
    Mutex mutex_;
    std::list<std::unique_ptr<Connection>> connections_ GUARDED_BY(mutex_);
};

// What every card server keeps, whatever it listens on: its cards (each a
// ServedCard with what the listening needs of it), the stop flag and the
// connections. The server's own state derives from this.
template <class Card>
struct CardServerState {
    explicit CardServerState(ServerOptions o) : options(std::move(o)) {}

    ServerOptions options;
    std::vector<std::unique_ptr<Card>> cards;
    std::vector<ServedCard*> served;  // the same cards, as their connections see them
    std::atomic<bool> stopping{false};
    bool started = false;
    CardConnections connections{served, stopping};
};

}  // namespace tqx::sim
