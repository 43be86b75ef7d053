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
// The requests are those of the card-frame client (card_client.h), with its
// bounds: the commands and status reads of every connection to the cards of
// one card directory (one server serves them all) share the knowledge that
// their server has stopped. A server that takes no more connections fails
// the request at once: 121 when it does not accept at all, 170 when it
// accepts only to close (out of descriptors).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "transport/card_client.h"
#include "transport/driver.h"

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
    ServerStates servers_;  // by card directory
};

}  // namespace tqx::platform
