// The card server's insides: card_server.cpp starts and stops the server,
// accepts connections and moves their bytes; their threads are
// sim/card_connections.h and what a card does with their requests is
// sim/card_requests.h, both shared with the card pipes of Windows.
//
// Threads: one thread accepts on every card socket (and unplugs the cards
// whose time has come); every accepted connection gets a thread of its own
// that reads one framed request after another and answers each.
//
// Locking: as in sim/card_requests.h and sim/card_connections.h; a client
// that stops reading holds up only its own connection, which its bounded
// sends then end.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transport/linux/card_socket.h"
#include "sim/card_connections.h"
#include "sim/card_model.h"
#include "sim/card_requests.h"
#include "sim/card_server.h"

namespace tqx::sim {

namespace cs = tqx::platform::cardsocket;

// A card and its socket.
struct SocketCard : ServedCard {
    using ServedCard::ServedCard;
    std::string path;
    int listenFd = -1;  // owned by the accepting thread once started
    Nanos unplugAt = kNever;
};

struct CardServer::Impl : CardServerState<SocketCard> {
    using Card = SocketCard;
    using CardServerState::CardServerState;

    int wakePipe[2] = {-1, -1};
    // Held in reserve for the moment the process runs out of descriptors:
    // closing it makes room to accept one waiting client and refuse it.
    // Used by the accepting thread only, once it runs.
    int spareFd = -1;
    std::thread acceptor;

    // ---- Start and stop ---------------------------------------------------
    bool start(std::string& error);
    void stop();
    void cleanUp();

    // ---- The accepting thread ---------------------------------------------
    void acceptLoop();
    bool refuseOne(int listenFd);
    void unplug(std::size_t index);
};

}  // namespace tqx::sim
