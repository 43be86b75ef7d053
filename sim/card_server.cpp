// The card server's life: making the card directory and the sockets,
// accepting connections, unplugging cards, and stopping.
//
// Descriptors: a connection that would leave the process fewer than a few
// free descriptors is accepted and closed at once, and when none is left at
// all a spare one is given up for a moment to do the same, so a client never
// waits in the queue of a server that cannot take it.
#include "sim/card_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/card_server_impl.h"
#include "sim/sample_sender.h"

namespace tqx::sim {

namespace {

// How long an answer may wait for its client to make room for it. A client
// reads every answer in full as it comes; one that does not loses its
// connection once its answer has found no room for this long, and nobody
// else notices.
constexpr std::chrono::milliseconds kClientSendTimeout{2000};

constexpr int kSocketBufferBytes = 4 << 20;

// Descriptors the server keeps free for itself beyond its connections: the
// pipes of sample reads, its spare descriptor, what its runtime needs. A
// connection that would leave fewer is refused.
constexpr rlim_t kReservedDescriptors = 16;

// False when taking descriptor `fd` for a connection leaves fewer than
// kReservedDescriptors free (descriptors are handed out lowest first, so
// every one below `fd` is in use).
bool leavesReserve(int fd) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    return static_cast<rlim_t>(fd) + kReservedDescriptors < limit.rlim_cur;
}

timeval toTimeval(std::chrono::milliseconds t) {
    return timeval{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
}

// The bytes of one accepted connection: its socket, and the spliced sample
// frames of its reads. Owns the socket.
class SocketLink final : public ServerLink {
public:
    explicit SocketLink(int fd) : fd_(fd) {}
    ~SocketLink() override { close(fd_); }
    SocketLink(const SocketLink&) = delete;
    SocketLink& operator=(const SocketLink&) = delete;

    bool receive(void* buffer, std::size_t length) override {
        return cs::receiveAll(fd_, buffer, length) == cs::Received::All;
    }
    bool send(const cs::AnswerHeader& header, const void* payload) override {
        return sendFrame(fd_, header, payload);
    }
    bool sendSpan(const cs::AnswerHeader& header, const SampleSpan& span) override {
        return samples_.send(fd_, header, span);
    }
    // False once the client has closed its end (or sent more than one
    // request at a time, which a client never does).
    bool stillThere() override {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return true;
        return (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0;
    }
    void requestArrived() override { samples_.requestArrived(); }
    // Unplugged: the stream ends, but a waiting read can still answer.
    void endReceiving() override { shutdown(fd_, SHUT_RD); }
    void endAll() override { shutdown(fd_, SHUT_RDWR); }

private:
    const int fd_;
    SampleSender samples_;
};

// What is at a card socket's path: nothing, a socket a live server answers
// on, or one left behind by a server that ended.
enum class SocketState { Absent, Live, Stale, Other };

SocketState probeSocket(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return SocketState::Absent;
    if (!S_ISSOCK(st.st_mode)) return SocketState::Other;
    const cs::SocketAddress address(path);
    if (!address.valid()) return SocketState::Other;
    // Non-blocking: a server that is stopped, or whose queue is full, is
    // still a live one, and must not hold up this start.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return SocketState::Other;
    int result;
    do {
        result = connect(fd, address.get(), address.size());
    } while (result != 0 && errno == EINTR);
    const int e = errno;
    close(fd);
    if (result == 0 || e == EAGAIN) return SocketState::Live;
    return e == ECONNREFUSED ? SocketState::Stale : SocketState::Other;
}

// What is wrong with the card directory `dir`, which checkDirectory or
// prepareDirectory found `error` with, and what the user can do about it;
// empty when nothing is (0), or it does not exist (ENOENT).
std::string describeDirectoryProblem(const std::string& dir, int error) {
    const std::string ownDirectory = "set XDG_RUNTIME_DIR to a private directory of your own (the cards are then in "
                                     "$XDG_RUNTIME_DIR/tqx5903)";
    switch (error) {
        case 0:
        case ENOENT: return {};
        case EPERM: {
            struct stat st {};
            const std::string owner =
                lstat(dir.c_str(), &st) == 0 ? " (uid " + std::to_string(st.st_uid) + ")" : std::string();
            return "the card directory " + dir + " belongs to another user" + owner + ", not to this one (uid " +
                   std::to_string(geteuid()) + "), so no card there is used; " + ownDirectory + ", or remove " +
                   dir + " (as its owner or root)";
        }
        case EACCES: {
            struct stat st {};
            char mode[8] = "?";
            if (lstat(dir.c_str(), &st) == 0) std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777u);
            return "the card directory " + dir + " can be entered by other users (mode " + mode +
                   "), so no card there is used; make it private with 'chmod 700 " + dir + "', or remove it";
        }
        case ENOTDIR:
            return "the card directory " + dir + " is not a directory (or is a symbolic link), so no card there is used; " +
                   ownDirectory + ", or remove " + dir;
        default: return "the card directory " + dir + " cannot be used: " + std::strerror(error);
    }
}

}  // namespace

std::string cardDirectoryProblem() {
    const std::string dir = cs::directoryPath();
    return describeDirectoryProblem(dir, cs::checkDirectory(dir));
}

bool CardServer::Impl::start(std::string& error) {
    if (started) {
        error = "the server is already running";
        return false;
    }
    if (options.cards.empty() || options.cards.size() > static_cast<std::size_t>(cs::kMaxCards)) {
        error = "a server serves 1 to " + std::to_string(cs::kMaxCards) + " cards";
        return false;
    }
    const std::string dir = cs::directoryPath();
    if (const int e = cs::prepareDirectory(dir); e != 0) {
        error = describeDirectoryProblem(dir, e);
        if (error.empty()) error = "cannot make the card directory " + dir + ": " + std::strerror(e);
        // The usual cause: a runtime directory named that does not exist
        // (a session without one, or a variable copied from another).
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        struct stat st {};
        if (e == ENOENT && runtime != nullptr && runtime[0] == '/' && ::stat(runtime, &st) != 0)
            error += "\n(XDG_RUNTIME_DIR names " + std::string(runtime) +
                     ", which does not exist:\nset it to a directory of your own with mode 0700, or unset it to "
                     "serve the\ncards in /tmp)";
        return false;
    }

    // Sockets of a server that ended are removed, so that the library does
    // not list cards nobody serves; a server that still answers keeps its
    // cards, and this one does not start beside it.
    std::vector<std::string> present;
    if (const int e = cs::listSockets(dir, present); e != 0) {
        error = "card directory " + dir + ": " + std::strerror(e);
        return false;
    }
    for (const auto& path : present) {
        const std::string name = path.substr(path.rfind('/') + 1);
        if (!cs::isSocketName(name)) continue;
        const SocketState state = probeSocket(path);
        if (state == SocketState::Live) {
            error = "another server is serving cards in " + dir +
                    "\n(its cards are there to use; stop it first to serve others, or serve these\n"
                    "elsewhere with XDG_RUNTIME_DIR set to another directory of mode 0700)";
            return false;
        }
        if (state == SocketState::Stale) unlink(path.c_str());
    }

    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    const Nanos now = steadyNow();
    for (std::size_t i = 0; i < options.cards.size(); ++i) {
        auto card = std::make_unique<Card>(options.cards[i], options.paced);
        card->path = dir + "/" + cs::socketName(static_cast<int>(i));
        if (options.cards[i].unplugAfterMs >= 0)
            card->unplugAt = now + options.cards[i].unplugAfterMs * 1'000'000;
        const cs::SocketAddress address(card->path);
        if (!address.valid()) {
            error = "cannot make a socket address for " + card->path + ": " + std::strerror(errno);
            cards.push_back(std::move(card));
            cleanUp();
            return false;
        }
        if (probeSocket(card->path) != SocketState::Absent) {
            error = "something else is in the way at " + card->path;
            cards.push_back(std::move(card));
            cleanUp();
            return false;
        }
        // The socket is made 0600 whatever the umask: bind takes the mode
        // of the socket itself (less the umask), and chmod sets it exactly
        // before anyone is listened to. Nobody else can enter the directory
        // meanwhile.
        card->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (card->listenFd < 0 || fchmod(card->listenFd, 0600) != 0 ||
            bind(card->listenFd, address.get(), address.size()) != 0 ||
            chmod(reinterpret_cast<const sockaddr_un*>(address.get())->sun_path, 0600) != 0 ||
            listen(card->listenFd, 64) != 0) {
            error = "cannot listen on " + card->path + ": " + std::strerror(errno);
            cards.push_back(std::move(card));
            cleanUp();
            return false;
        }
        cards.push_back(std::move(card));
    }
    try {
        for (auto& card : cards) served.push_back(card.get());
        acceptor = std::thread([this] { acceptLoop(); });
    } catch (const std::exception& e) {
        error = std::string("cannot start the server thread: ") + e.what();
        cleanUp();
        return false;
    }
    started = true;
    return true;
}

// Closes and removes what start made; the threads have ended.
void CardServer::Impl::cleanUp() {
    for (auto& card : cards) {
        if (card->listenFd >= 0) {
            close(card->listenFd);
            card->listenFd = -1;
            unlink(card->path.c_str());
        }
    }
    served.clear();
    cards.clear();
    if (spareFd >= 0) close(spareFd);
    spareFd = -1;
    for (int& fd : wakePipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

void CardServer::Impl::stop() {
    if (!started) return;
    started = false;
    stopping.store(true);
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = write(wakePipe[1], &byte, 1);
    acceptor.join();
    connections.stop();
    cleanUp();
}

// ---- The accepting thread ----------------------------------------------------

void CardServer::Impl::acceptLoop() {
    std::vector<pollfd> fds;
    std::vector<std::size_t> owners;
    while (!stopping.load()) {
        // A spare taken by another thread in the meantime is made again.
        if (spareFd < 0) spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        fds.clear();
        owners.clear();
        fds.push_back({wakePipe[0], POLLIN, 0});
        Nanos nextUnplug = kNever;
        for (std::size_t i = 0; i < cards.size(); ++i) {
            if (cards[i]->listenFd < 0) continue;
            fds.push_back({cards[i]->listenFd, POLLIN, 0});
            owners.push_back(i);
            nextUnplug = std::min(nextUnplug, cards[i]->unplugAt);
        }
        int timeoutMs = 1000;  // also the pace at which finished threads are joined
        if (nextUnplug != kNever) {
            const Nanos left = nextUnplug - steadyNow();
            timeoutMs = static_cast<int>(std::clamp<Nanos>((left + 999'999) / 1'000'000, 0, timeoutMs));
        }
        const int ready = poll(fds.data(), fds.size(), timeoutMs);
        if (ready < 0 && errno != EINTR) break;

        const Nanos now = steadyNow();
        for (std::size_t i = 0; i < cards.size(); ++i)
            if (cards[i]->listenFd >= 0 && cards[i]->unplugAt <= now) unplug(i);
        for (std::size_t k = 1; k < fds.size() && ready > 0; ++k) {
            if ((fds[k].revents & POLLIN) == 0) continue;
            Card& card = *cards[owners[k - 1]];
            if (card.listenFd < 0) continue;
            for (;;) {
                const int fd = accept4(card.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    // Out of descriptors: the spare one makes room to take
                    // the waiting client and end its connection at once,
                    // so that it fails now instead of waiting in the queue.
                    if ((errno == EMFILE || errno == ENFILE) && refuseOne(card.listenFd)) continue;
                    // Out of memory, or no spare: look again a little later
                    // rather than spin.
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    break;
                }
                if (!leavesReserve(fd)) {
                    close(fd);  // refused at once, like one accepted on the spare
                    continue;
                }
                setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
                const timeval sendBound = toTimeval(kClientSendTimeout);
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendBound, sizeof sendBound);
                std::unique_ptr<ServerLink> link;
                try {
                    link = std::make_unique<SocketLink>(fd);
                } catch (...) {
                    close(fd);
                    continue;
                }
                // Without a thread for it, its client sees the card vanish.
                connections.serve(owners[k - 1], std::move(link));
            }
        }
        connections.reapFinished();
    }
}

// Takes one waiting client in the room of the spare descriptor and ends its
// connection at once. False when there is no spare or no client came.
bool CardServer::Impl::refuseOne(int listenFd) {
    if (spareFd < 0) return false;
    close(spareFd);
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    const int e = errno;
    if (fd >= 0) close(fd);
    spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    errno = e;
    return fd >= 0;
}

void CardServer::Impl::unplug(std::size_t index) {
    Card& card = *cards[index];
    card.unplug();
    close(card.listenFd);
    card.listenFd = -1;
    unlink(card.path.c_str());
    // Idle connections see the end of their stream; a waiting read answers
    // first (sending still works) and then sees it.
    connections.endReceiving(index);
}

// ---- CardServer ----------------------------------------------------------

CardServer::CardServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
CardServer::~CardServer() { stop(); }

bool CardServer::start(std::string& error) { return impl_->start(error); }
void CardServer::stop() { impl_->stop(); }

std::vector<std::string> CardServer::socketPaths() const {
    std::vector<std::string> paths;
    for (const auto& card : impl_->cards) paths.push_back(card->path);
    return paths;
}

}  // namespace tqx::sim
