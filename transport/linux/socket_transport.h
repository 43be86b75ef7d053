// The driver transport of virtual cards: the card sockets in the user's card
// directory (see card_socket.h) are the present device interfaces of the
// card's class, in name order.
//
//   SocketTransport transport;
//   transport.enumerate(cardClass, paths);       // the sockets, sorted
//   auto card = transport.open(paths[0]);        // connects
//   card->control(code, in, inLen, out, outLen, &count);
//   card->close();
//
// Thread safety: enumerate and open may run on any thread at any time. On one
// connection, any number of requests may be outstanding on different threads:
// each request borrows a socket of its own from the connection's small pool
// (connecting a new one when none is idle), so no request waits for another.
// A bulk read receives straight into the caller's buffer. When the card goes
// away (its server ends, or the card is unplugged), outstanding requests fail
// at once with 1167 and so does every later request on that connection;
// closing it still succeeds. No request can raise SIGPIPE.
//
// No request waits forever on a card that stopped answering (see
// driver.h): a command or status read fails with 121 when its answer has not
// come within kAnswerTimeout, a sample read when no byte has come for
// kReadSilenceTimeout. After such a failure the commands and status reads of
// every connection to the cards of that card directory (one server serves
// them all) wait only 100 ms until a card answers again, so that a stopped
// server ends a sequence of requests, or a search through its cards,
// quickly; the connections stay usable and work as before once it answers. A server that takes no
// more connections fails the request at once: 121 when it does not accept at
// all, 170 when it accepts only to close (out of descriptors). A socket whose
// request failed is closed, never reused.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "transport/driver.h"
#include "platform/thread_annotations.h"

namespace tqx::platform {

class SocketTransport final : public DriverTransport {
public:
    // Lists the card sockets for kCardInterfaceClass; any other class has no
    // interfaces here. A missing card directory, or one that is not the
    // user's own, lists nothing and is not a failure.
    bool enumerate(const Guid& interfaceClass, std::vector<std::string>& paths) override;

    // Connects to a card socket. Null with 2 (no such card) or 1167 (nobody
    // serves it) as the last-error value.
    std::unique_ptr<DriverConnection> open(const std::string& path) override;

private:
    // Whether the server of a card directory has stopped answering: set by a
    // request past its bound, cleared by any answer in time; shared by the
    // connections to that directory's cards.
    std::shared_ptr<std::atomic<bool>> serverStopped(const std::string& cardPath);

    Mutex mutex_;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> servers_ GUARDED_BY(mutex_);  // by directory
};

}  // namespace tqx::platform
