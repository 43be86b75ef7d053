// The driver transport of virtual cards on Windows: the card pipes of the
// user's card place (see card_pipe.h) are the present device interfaces of
// the card's class, in position order.
//
// Thread safety: enumerate and open may run on any thread at any time. On one
// connection, any number of requests may be outstanding on different threads:
// each request borrows a pipe instance of its own from the connection's small
// pool (opening a new one when none is idle), so no request waits for
// another. When the card goes away, requests fail with 1167. The requests
// and their bounds are the card-frame client's (card_client.h), as on the
// card sockets of Linux: a server whose instances are all busy is waited for
// within the request's bound.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "transport/card_client.h"
#include "transport/driver.h"

namespace tqx::platform {

class PipeTransport final : public DriverTransport {
public:
    // The present card pipes for the card's class; any other class has none.
    bool enumerate(const Guid& interfaceClass, std::vector<std::string>& paths) override;

    // Connects to a card pipe served by this user. Null with 2 (no such
    // card), 5 (served by someone else) or 1167 (nobody serves it).
    std::unique_ptr<DriverConnection> open(const std::string& path) override;

private:
    ServerStates servers_;  // by card place
};

}  // namespace tqx::platform
