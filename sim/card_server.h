// The card server: makes each virtual card a device interface by listening
// on its card socket (see transport/linux/card_socket.h) and answering the
// driver requests that arrive there.
//
//   CardServer server({.cards = {{.physicalId = 5}, {.physicalId = 3}}});
//   std::string error;
//   if (!server.start(error)) ...;   // the sockets accept from here on
//   ...
//   server.stop();                   // connections ended, sockets removed
//
// Every accepted connection is served by a thread of its own, so a sample
// read that waits on one connection never holds up a command on another;
// the commands of one card are applied one at a time under that card's lock.
// A connection that sends something that is not a request, or does not read
// its answers, is dropped; the others go on. A connection the server has no
// descriptor for is closed at once rather than left waiting.
//
// Thread safety: start, stop and the destructor are called from one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/card_model.h"

namespace tqx::sim {

struct ServerOptions {
    std::vector<CardOptions> cards;
    bool paced = true;  // false: samples as fast as they are read
};

// Why the user's card directory cannot serve cards (another user's, open to
// others, not a directory), naming it and what the user can do about it;
// empty when it can, or does not exist yet. The server and the library use
// no card directory that this describes.
std::string cardDirectoryProblem();

class CardServer {
public:
    explicit CardServer(ServerOptions options);
    ~CardServer();  // stops
    CardServer(const CardServer&) = delete;
    CardServer& operator=(const CardServer&) = delete;

    // Makes the card directory (0700) if needed and listens on one socket
    // per card (0600), named in card order. Sockets left behind by a server that ended are
    // removed; a socket that another server still answers on makes start
    // fail. On failure `error` says why and nothing is left behind.
    bool start(std::string& error);

    // Ends every connection and removes the sockets. Safe to call twice.
    void stop();

    // The socket paths, in card order (valid after a successful start).
    std::vector<std::string> socketPaths() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tqx::sim
