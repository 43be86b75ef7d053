// A card server's connections: their threads, their ends, their joins.
#include "sim/card_connections.h"

#include <utility>

namespace tqx::sim {

bool CardConnections::serve(std::size_t card, std::unique_ptr<ServerLink> link) {
    try {
        auto connection = std::make_unique<Connection>();
        connection->link = std::move(link);
        connection->card = card;
        Connection* c = connection.get();
        // Held until the thread is stored, which its own end and
        // reapFinished wait for.
        MutexLock lock(mutex_);
        try {
            connections_.push_back(std::move(connection));
            c->thread = std::thread([this, c] { run(*c); });
        } catch (...) {
            if (!connections_.empty() && connections_.back().get() == c) connections_.pop_back();
            return false;
        }
    } catch (...) {
        return false;  // the link went with the exception
    }
    return true;
}

void CardConnections::run(Connection& connection) {
    // Only this thread changes the link, so it reads it without the lock.
    serveConnection(cards_, connection.card, stopping_, *connection.link);
    connection.link->finish();
    {
        MutexLock lock(mutex_);
        connection.link.reset();
    }
    connection.finished.store(true);
}

void CardConnections::reapFinished() {
    std::list<std::unique_ptr<Connection>> done;
    {
        MutexLock lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            auto next = std::next(it);
            if ((*it)->finished.load()) done.splice(done.end(), connections_, it);
            it = next;
        }
    }
    for (auto& c : done) c->thread.join();
}

void CardConnections::endReceiving(std::size_t card) {
    MutexLock lock(mutex_);
    for (auto& c : connections_)
        if (c->card == card && c->link) c->link->endReceiving();
}

void CardConnections::stop() {
    // Waiting reads see the stop flag under their card's lock.
    for (ServedCard* card : cards_) {
        MutexLock lock(card->mutex);
        card->wake.notify_all();
    }
    std::list<std::unique_ptr<Connection>> ending;
    {
        MutexLock lock(mutex_);
        for (auto& c : connections_)
            if (c->link) c->link->endAll();
        ending.swap(connections_);
    }
    for (auto& c : ending) c->thread.join();
}

}  // namespace tqx::sim
