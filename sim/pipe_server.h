// The card server of Windows: makes each virtual card a device interface by
// serving its card pipe (see transport/windows/card_pipe.h) and answering the
// driver requests that arrive there, with the same card model as the socket
// server of Linux (sim/card_server.h); only the way of listening differs.
//
//   PipeCardServer server({.cards = {{.physicalId = 5}, {.physicalId = 3}}});
//   std::string error;
//   if (!server.start(error)) ...;   // the pipes accept from here on
//   server.stop();
//
// Every connected pipe instance is served by a thread of its own, so a
// sample read that waits on one never holds up a command on another; the
// commands of one card are applied one at a time under that card's lock.
//
// Thread safety: start, stop and the destructor are called from one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/card_server.h"

namespace tqx::sim {

class PipeCardServer {
public:
    explicit PipeCardServer(ServerOptions options);
    ~PipeCardServer();  // stops
    PipeCardServer(const PipeCardServer&) = delete;
    PipeCardServer& operator=(const PipeCardServer&) = delete;

    // Creates the first instance of every card's pipe. A pipe of that name
    // that already exists (another server of this card place) makes start
    // fail; `error` says why and nothing is left behind.
    bool start(std::string& error);

    // Ends every connection and closes the pipes. Safe to call twice.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tqx::sim
