// The virtual card server's request parser, from the outside: the fuzz input
// goes as raw bytes to a connection of a running server (one paced card),
// whose answers must be well-formed frames that fit the buffers the requests
// announced, and which must serve well-formed requests on other connections
// while that one is open and after it has gone. Nothing may hang: every wait
// of the server ends once the client has closed its end.
//
// Input: the bytes sent on the connection, which is then closed for writing.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wire/packet_layout.h"
#include "transport/linux/card_socket.h"
#include "sim/card_server.h"

namespace {

namespace cs = tqx::platform::cardsocket;

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "card server fuzzer: %s\n", what);
        std::abort();
    }
}

// Answer bytes read per input before the connection is simply closed (a
// sample read may ask for gigabytes of a running acquisition).
constexpr std::size_t kAnswerBudget = 1u << 20;
// Longer than any wait of the server's once its client has gone.
constexpr int kHangMs = 5000;

struct Server {
    std::string runtime;
    tqx::sim::CardServer server{{.cards = {{.physicalId = 7}}, .paced = true}};
    std::string socketPath;

    Server() {
        std::string pattern = "/tmp/tqx-server-fuzz-XXXXXX";
        require(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
        runtime = pattern;
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        std::string error;
        require(server.start(error), error.c_str());
        socketPath = server.socketPaths().at(0);
    }
};

Server& server() {
    static Server* s = [] {
        auto* made = new Server();
        std::atexit([] {
            Server& self = server();
            self.server.stop();
            rmdir((self.runtime + "/tqx5903").c_str());
            rmdir(self.runtime.c_str());
        });
        return made;
    }();
    return *s;
}

int connectToCard() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(fd >= 0, "socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", server().socketPath.c_str());
    require(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0, "connect");
    return fd;
}

// Sends everything; a server that has dropped the connection ends the send.
void sendAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Receives exactly `length` bytes: 1, 0 at the end of the stream, and an
// abort when nothing comes for kHangMs.
int receive(int fd, void* buffer, std::size_t length) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    std::size_t got = 0;
    while (got < length) {
        // libFuzzer's timer interrupts the wait every second.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMs);
        int ready;
        do {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd wait{fd, POLLIN, 0};
            ready = poll(&wait, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        } while (ready < 0 && errno == EINTR);
        require(ready == 1, "the server hangs");
        const ssize_t n = recv(fd, p + got, length - got, 0);
        if (n <= 0) return 0;  // the end of the stream, or a reset connection
        got += static_cast<std::size_t>(n);
    }
    return 1;
}

// The requests of the input that the server reads whole, as it parses them.
std::vector<cs::RequestHeader> completeRequests(const std::uint8_t* data, std::size_t size) {
    std::vector<cs::RequestHeader> requests;
    std::size_t pos = 0;
    while (pos + sizeof(cs::RequestHeader) <= size) {
        cs::RequestHeader r;
        std::memcpy(&r, data + pos, sizeof r);
        if (r.magic != cs::kRequestMagic || r.inLength > cs::kMaxInLength) break;
        const bool sendsOut = cs::outBufferIsSent(r.code);
        const std::size_t body = r.inLength + (sendsOut ? std::size_t{r.outLength} : 0);
        if (size - pos - sizeof r < body) break;
        requests.push_back(r);
        pos += sizeof r + body;
    }
    return requests;
}

// Reads the answers: at most one per complete request, each a run of frames
// of the three kinds that fits the buffers its request announced. The
// server may drop the connection at any point.
void checkAnswers(int fd, const std::vector<cs::RequestHeader>& requests) {
    std::size_t budget = kAnswerBudget;
    std::vector<std::uint8_t> payload;
    for (const cs::RequestHeader& r : requests) {
        std::uint64_t data = 0;
        for (;;) {
            cs::AnswerHeader a;
            if (receive(fd, &a, sizeof a) == 0) return;
            require(a.kind == cs::kData || a.kind == cs::kDataLast || a.kind == cs::kDone, "unknown answer frame");
            if (a.kind == cs::kDone) {
                require(a.length <= r.inLength, "an answer longer than the input buffer");
                require(a.bytesReturned <= std::max(r.inLength, r.outLength), "a count beyond the buffers");
            } else {
                data += a.length;
                require(data <= r.outLength, "more data than the output buffer holds");
            }
            if (a.kind == cs::kDataLast)
                require(a.bytesReturned == data, "a read's count differs from the bytes it delivered");
            if (a.length > budget) return;  // a long sample stream: enough of it
            budget -= a.length;
            payload.resize(a.length);
            if (a.length > 0 && receive(fd, payload.data(), a.length) == 0) return;
            if (a.kind != cs::kData) break;
        }
    }
    // Nothing beyond one answer per request.
    std::uint8_t extra;
    require(receive(fd, &extra, 1) == 0, "an answer to no request");
}

// One well-formed exchange on a new connection.
cs::AnswerHeader exchange(std::uint32_t code, std::uint32_t inWord, std::uint32_t outLength,
                          std::vector<std::uint8_t>& payload) {
    const int fd = connectToCard();
    const cs::RequestHeader r{cs::kRequestMagic, code, 4, outLength};
    std::uint8_t request[sizeof r + 4];
    std::memcpy(request, &r, sizeof r);
    std::memcpy(request + sizeof r, &inWord, 4);
    sendAll(fd, request, sizeof request);
    cs::AnswerHeader a{};
    require(receive(fd, &a, sizeof a) == 1, "no answer to a well-formed request");
    require(a.length <= 4096, "an answer longer than asked for");
    payload.resize(a.length);
    require(receive(fd, payload.data(), a.length) == 1, "a truncated answer");
    close(fd);
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    server();
    const int fd = connectToCard();
    sendAll(fd, data, size);
    // While that connection may still sit in the middle of a request, another
    // one is served (the count takes the card's lock).
    std::vector<std::uint8_t> payload;
    cs::AnswerHeader a = exchange(tqx::wire::kRequestDeviceCount, 0, 0, payload);
    require(a.kind == cs::kDone && a.status == 0 && payload == std::vector<std::uint8_t>{1, 0, 0, 0},
            "card count wrong beside the input");
    shutdown(fd, SHUT_WR);
    checkAnswers(fd, completeRequests(data, size));
    close(fd);

    // The server still answers: a reset (which also ends whatever the input
    // started) and the status block with the card's ID.
    a = exchange(tqx::wire::kRequestReset, 0, 0, payload);
    require(a.kind == cs::kDone && a.status == 0, "reset refused after the input");
    a = exchange(tqx::wire::kRequestBulkRead, tqx::wire::kPipeStatus, tqx::wire::kPacketSize, payload);
    require(a.kind == cs::kDataLast && a.status == 0 && payload.size() == tqx::wire::kPacketSize &&
                payload[tqx::wire::status::kPhysicalId] == 7,
            "status read wrong after the input");
    return 0;
}
