// The card pipes of Windows: one listening thread per card that hands every
// connected instance to a serving thread (sim/card_connections.h), which
// answers its requests as every virtual card does (sim/card_requests.h).
#include "sim/pipe_server.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <thread>

#include "platform/thread_annotations.h"
#include "transport/windows/card_pipe.h"
#include "sim/card_connections.h"
#include "sim/card_requests.h"

namespace tqx::sim {

namespace {

namespace cp = tqx::platform::cardpipe;

constexpr DWORD kPipeBufferBytes = 1u << 20;

// How long an answer may wait for its client to make room for it. A client
// reads every answer in full as it comes; one that does not loses its
// connection once its answer has found no room for this long, and nobody
// else notices.
constexpr DWORD kClientSendTimeoutMs = 2000;

// The connections served at once, over all cards (one thread each), and the
// most one client process may have of them: the rest is kept for the
// others, so that a process that floods the server with connections does
// not lock other programs out, and the server keeps the threads, handles
// and address space it needs. A client beyond its share is refused at once
// (its instance disconnected as soon as it connects). Far above what
// programs open: the library keeps at most 8 idle instances per open card,
// plus one per request outstanding.
constexpr std::size_t kMaxConnections = 512;
constexpr std::size_t kReservedForOthers = 64;
constexpr std::size_t kMaxConnectionsPerClient = kMaxConnections - kReservedForOthers;

// The open connections, in all and by client process.
class ConnectionShares {
public:
    // Counts one more connection of process `client`; false when the server
    // is full, or full for that process.
    bool take(ULONG client) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        if (total_ >= kMaxConnections) return false;
        auto it = byClient_.find(client);
        if (it == byClient_.end()) {
            try {
                it = byClient_.emplace(client, 0).first;
            } catch (...) {
                return false;  // out of memory: refused like one beyond its share
            }
        }
        if (it->second >= kMaxConnectionsPerClient) return false;
        ++it->second;
        ++total_;
        return true;
    }
    void give(ULONG client) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        const auto it = byClient_.find(client);
        if (it == byClient_.end()) return;
        if (--it->second == 0) byClient_.erase(it);
        --total_;
    }

private:
    Mutex mutex_;
    std::size_t total_ GUARDED_BY(mutex_) = 0;
    std::map<ULONG, std::size_t> byClient_ GUARDED_BY(mutex_);
};

// The process at the client end of a connected instance; 0 when unknown
// (such clients share one count).
ULONG clientOf(HANDLE instance) {
    ULONG pid = 0;
    return GetNamedPipeClientProcessId(instance, &pid) ? pid : 0;
}

bool sendFrame(HANDLE pipe, const cp::AnswerHeader& header, const void* payload) {
    if (!cp::writeAll(pipe, &header, sizeof header, kClientSendTimeoutMs)) return false;
    return header.length == 0 || cp::writeAll(pipe, payload, header.length, kClientSendTimeoutMs);
}

// The bytes of one connected pipe instance. Owns the instance, and its
// client's share of the server's connections, given back when it goes.
//
// Closing the instance without disconnecting it lets the client still read
// what was written to it and then see the pipe broken; nothing waits for
// the client to read (a flush would wait as long as a client that never
// reads stays connected, the server's stop included).
class PipeLink final : public ServerLink {
public:
    PipeLink(HANDLE pipe, ConnectionShares& shares, ULONG client) : pipe_(pipe), shares_(shares), client_(client) {}
    ~PipeLink() override {
        CloseHandle(pipe_);
        shares_.give(client_);
    }
    PipeLink(const PipeLink&) = delete;
    PipeLink& operator=(const PipeLink&) = delete;

    bool receive(void* buffer, std::size_t length) override { return cp::readExactly(pipe_, buffer, length); }
    bool send(const cp::AnswerHeader& header, const void* payload) override {
        return sendFrame(pipe_, header, payload);
    }
    // Whatever the instance is doing ends at once.
    void endReceiving() override { CancelIoEx(pipe_, nullptr); }

private:
    const HANDLE pipe_;
    ConnectionShares& shares_;
    const ULONG client_;
};

// A card and its pipe.
struct PipeCard : ServedCard {
    using ServedCard::ServedCard;
    std::string name;
    HANDLE first = INVALID_HANDLE_VALUE;  // the first instance, made by start()
    std::thread listener;
};

}  // namespace

struct PipeCardServer::Impl : CardServerState<PipeCard> {
    using Card = PipeCard;
    using CardServerState::CardServerState;

    HANDLE stopEvent = nullptr;
    PSECURITY_DESCRIPTOR security = nullptr;
    Nanos startTime = 0;
    ConnectionShares shares;  // outlives every PipeLink: the connections end first

    ~Impl() { connections.stop(); }

    bool start(std::string& error);
    void stop();
    HANDLE makeInstance(const std::string& name, bool first);
    void listen(std::size_t index);
    void unplug(std::size_t index);
};

HANDLE PipeCardServer::Impl::makeInstance(const std::string& name, bool first) {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), security, FALSE};
    return CreateNamedPipeA(name.c_str(),
                            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0, &attributes);
}

bool PipeCardServer::Impl::start(std::string& error) {
    if (started) {
        error = "already started";
        return false;
    }
    if (options.cards.empty() || options.cards.size() > static_cast<std::size_t>(cp::kMaxCards)) {
        error = "between 1 and 32 cards";
        return false;
    }
    security = cp::userOnlySecurity();
    stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (security == nullptr || stopEvent == nullptr) {
        error = "cannot make the pipes' access rules (error " + std::to_string(GetLastError()) + ")";
        stop();
        return false;
    }
    startTime = steadyNow();
    for (std::size_t i = 0; i < options.cards.size(); ++i) {
        auto card = std::make_unique<Card>(options.cards[i], options.paced);
        card->name = cp::pipeName(static_cast<int>(i));
        card->first = makeInstance(card->name, true);
        if (card->first == INVALID_HANDLE_VALUE) {
            const DWORD e = GetLastError();
            error = card->name + (e == ERROR_ACCESS_DENIED ? ": another server already serves it"
                                                            : ": cannot create (error " + std::to_string(e) + ")");
            stop();
            return false;
        }
        cards.push_back(std::move(card));
        served.push_back(cards.back().get());
    }
    stopping = false;
    for (std::size_t i = 0; i < cards.size(); ++i) cards[i]->listener = std::thread([this, i] { listen(i); });
    started = true;
    return true;
}

// Waits for a client on one instance after another; each connected instance
// goes to a thread of its own. Also unplugs the card when its time comes.
void PipeCardServer::Impl::listen(std::size_t index) {
    Card& card = *cards[index];
    const std::int64_t unplugAfter = options.cards[index].unplugAfterMs;
    const Nanos unplugAt = unplugAfter < 0 ? kNever : startTime + unplugAfter * 1'000'000;
    HANDLE instance = card.first;
    card.first = INVALID_HANDLE_VALUE;
    OVERLAPPED o{};
    o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    while (!stopping.load() && instance != INVALID_HANDLE_VALUE && o.hEvent != nullptr) {
        ResetEvent(o.hEvent);
        bool connected = ConnectNamedPipe(instance, &o) != 0 || GetLastError() == ERROR_PIPE_CONNECTED;
        if (!connected && GetLastError() == ERROR_IO_PENDING) {
            for (;;) {
                DWORD timeout = 1000;
                if (unplugAt != kNever) timeout = static_cast<DWORD>(std::clamp<Nanos>((unplugAt - steadyNow()) / 1'000'000, 0, 1000));
                HANDLE waits[2] = {o.hEvent, stopEvent};
                const DWORD w = WaitForMultipleObjects(2, waits, FALSE, timeout);
                if (w == WAIT_OBJECT_0) {
                    DWORD ignored = 0;
                    connected = GetOverlappedResult(instance, &o, &ignored, FALSE) != 0;
                    break;
                }
                connections.reapFinished();
                if (w == WAIT_OBJECT_0 + 1 || steadyNow() >= unplugAt) {
                    CancelIoEx(instance, &o);
                    DWORD ignored = 0;
                    GetOverlappedResult(instance, &o, &ignored, TRUE);
                    break;
                }
            }
        }
        if (stopping.load() || steadyNow() >= unplugAt) break;
        if (!connected) {
            DisconnectNamedPipe(instance);
            continue;
        }
        const ULONG client = clientOf(instance);
        if (!shares.take(client)) {
            DisconnectNamedPipe(instance);  // refused: its client's next call fails
            continue;
        }
        // The next instance is made before this one goes to its thread, which
        // may close it: were there no instance at all for a moment, the
        // card's name would vanish and an enumeration then would miss it.
        const HANDLE next = makeInstance(card.name, false);
        std::unique_ptr<ServerLink> link;
        try {
            link = std::make_unique<PipeLink>(instance, shares, client);
        } catch (...) {
            CloseHandle(instance);
            shares.give(client);
        }
        // Without a thread for it, its client sees the card vanish.
        if (link) connections.serve(index, std::move(link));
        instance = next;
        connections.reapFinished();
    }
    if (instance != INVALID_HANDLE_VALUE) CloseHandle(instance);
    if (o.hEvent != nullptr) CloseHandle(o.hEvent);
    if (!stopping.load()) unplug(index);
}

void PipeCardServer::Impl::unplug(std::size_t index) {
    cards[index]->unplug();
    // Idle instances of this card see the end at their next read.
    connections.endReceiving(index);
}

void PipeCardServer::Impl::stop() {
    stopping = true;
    if (stopEvent != nullptr) SetEvent(stopEvent);
    for (auto& card : cards) {
        if (card->listener.joinable()) card->listener.join();
        if (card->first != INVALID_HANDLE_VALUE) CloseHandle(card->first);
        card->first = INVALID_HANDLE_VALUE;
    }
    connections.stop();
    served.clear();
    cards.clear();
    if (stopEvent != nullptr) CloseHandle(stopEvent);
    stopEvent = nullptr;
    if (security != nullptr) LocalFree(security);
    security = nullptr;
    started = false;
}

PipeCardServer::PipeCardServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
PipeCardServer::~PipeCardServer() { stop(); }

bool PipeCardServer::start(std::string& error) { return impl_->start(error); }
void PipeCardServer::stop() { impl_->stop(); }

}  // namespace tqx::sim
