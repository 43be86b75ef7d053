// The card server seen from raw sockets: well-framed requests get answers,
// anything else loses its own connection and nothing more; waiting reads end
// the way a driver's do.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "wire/packet_layout.h"
#include "transport/linux/card_socket.h"
#include "sim/card_server.h"

namespace tqx::sim {
namespace {

namespace cs = platform::cardsocket;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

Bytes word(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }

Bytes packet(std::initializer_list<std::uint8_t> head) {
    Bytes p(wire::kPacketSize, 0);
    std::copy(head.begin(), head.end(), p.begin());
    return p;
}

int connectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One client socket speaking the framing by hand.
class Client {
public:
    explicit Client(const std::string& path) : fd_(connectTo(path)) {}
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool sendRaw(const void* bytes, std::size_t length) {
        return send(fd_, bytes, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
    }
    void endWrites() { shutdown(fd_, SHUT_WR); }
    // Receives give up after `limit` (only to catch a hang).
    void boundReceives(std::chrono::milliseconds limit) {
        const timeval t{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    }

    struct Answer {
        bool complete = false;
        std::uint32_t status = 0, bytesReturned = 0;
        Bytes out, in;
    };

    void request(std::uint32_t code, const Bytes& in, std::uint32_t outLength, const Bytes& sent = {}) {
        const cs::RequestHeader header{cs::kRequestMagic, code, static_cast<std::uint32_t>(in.size()), outLength};
        sendRaw(&header, sizeof header);
        if (!in.empty()) sendRaw(in.data(), in.size());
        if (!sent.empty()) sendRaw(sent.data(), sent.size());
    }

    Answer answer() {
        Answer a;
        for (;;) {
            cs::AnswerHeader h{};
            if (!receive(&h, sizeof h)) return a;
            Bytes payload(h.length);
            if (!receive(payload.data(), payload.size())) return a;
            if (h.kind == cs::kData || h.kind == cs::kDataLast) a.out.insert(a.out.end(), payload.begin(), payload.end());
            if (h.kind == cs::kDone) a.in = payload;
            if (h.kind == cs::kData) continue;
            a.complete = h.kind == cs::kDataLast || h.kind == cs::kDone;
            a.status = h.status;
            a.bytesReturned = h.bytesReturned;
            return a;
        }
    }

    Answer exchange(std::uint32_t code, const Bytes& in, std::uint32_t outLength, const Bytes& sent = {}) {
        request(code, in, outLength, sent);
        return answer();
    }

    // True when the server closes this connection within the time.
    bool closedByServer(std::chrono::milliseconds within = std::chrono::milliseconds(3000)) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
        char c;
        // The end of the stream, or a reset when the server left our bytes unread.
        const ssize_t n = recv(fd_, &c, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN);
    }

private:
    bool receive(void* buffer, std::size_t length) {
        auto* p = static_cast<std::uint8_t*>(buffer);
        while (length > 0) {
            const ssize_t n = recv(fd_, p, length, 0);
            if (n <= 0) return false;
            p += n;
            length -= static_cast<std::size_t>(n);
        }
        return true;
    }
    int fd_;
};

class CardServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tqx-server-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    }
    void TearDown() override {
        server_.reset();
        std::filesystem::remove_all(root_);
    }
    void serve(std::vector<CardOptions> cards, bool paced = true) {
        server_ = std::make_unique<CardServer>(ServerOptions{std::move(cards), paced});
        std::string error;
        ASSERT_TRUE(server_->start(error)) << error;
        paths_ = server_->socketPaths();
    }
    std::uint8_t physicalIdVia(Client& c) {
        const auto a = c.exchange(wire::kRequestBulkRead, word(3), 512);
        return a.complete && a.status == 0 && a.out.size() == 512 ? a.out[17] : 0;
    }
    // Starts an acquisition of channel 8 with the given divider.
    void startAcquisition(Client& c, std::uint32_t divider) {
        Bytes p = packet({wire::kCmdAdParams, 8, 8});
        const Bytes d = word(divider);
        std::copy(d.begin(), d.end(), p.begin() + 5);
        ASSERT_EQ(c.exchange(wire::kRequestBulkWrite, word(0), 512, p).status, 0u);
        p[0] = wire::kCmdAdRun;
        p[1] = 1;
        ASSERT_EQ(c.exchange(wire::kRequestBulkWrite, word(0), 512, p).status, 0u);
    }

    std::string root_;
    std::unique_ptr<CardServer> server_;
    std::vector<std::string> paths_;
};

TEST_F(CardServerTest, MalformedRequestsDropOnlyTheirOwnConnection) {
    serve({{.physicalId = 7}});
    struct Case {
        const char* name;
        cs::RequestHeader header;
        std::size_t sendHeaderBytes;  // of the 16
        std::size_t extraBytes;       // sent after the header, then the writes end
    };
    const Case cases[] = {
        {"bad magic", {0x12345678, wire::kRequestReset, 0, 0}, 16, 0},
        {"input buffer too long", {cs::kRequestMagic, wire::kRequestCurrentId, cs::kMaxInLength + 1, 0}, 16, 0},
        {"absurd write size, truncated", {cs::kRequestMagic, wire::kRequestBulkWrite, 4, 0xFFFFFFF0}, 16, 4 + 70000},
        {"truncated header", {cs::kRequestMagic, wire::kRequestBulkRead, 4, 512}, 9, 0},
        {"truncated input", {cs::kRequestMagic, wire::kRequestBulkRead, 4, 512}, 16, 2},
        {"truncated write payload", {cs::kRequestMagic, wire::kRequestBulkWrite, 4, 512}, 16, 4 + 100},
    };
    Client idle(paths_[0]);
    ASSERT_TRUE(idle.connected());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client bad(paths_[0]);
        ASSERT_TRUE(bad.connected());
        ASSERT_TRUE(bad.sendRaw(&c.header, c.sendHeaderBytes));
        const Bytes extra(c.extraBytes, 1);
        if (!extra.empty()) {
            ASSERT_TRUE(bad.sendRaw(extra.data(), extra.size()));
        }
        bad.endWrites();
        EXPECT_TRUE(bad.closedByServer());
        EXPECT_EQ(physicalIdVia(idle), 7) << "an idle connection goes on";
        Client fresh(paths_[0]);
        EXPECT_EQ(physicalIdVia(fresh), 7) << "new connections are accepted";
    }
}

// Requests that are framed properly but make no sense to the card are
// refused, and the connection serves the next one.
TEST_F(CardServerTest, WellFramedBadRequestsAreRefusedWithACode) {
    serve({{.physicalId = 7}});
    struct Case {
        const char* name;
        std::uint32_t code;
        Bytes in;
        std::uint32_t outLength;
        Bytes sent;
        std::uint32_t status;
    };
    const Case cases[] = {
        {"unknown control code", 0x222004, {}, 0, {}, 1},
        {"unknown code that sends data", 0x222005, {}, 8, Bytes(8, 0), 1},
        {"write of 100 bytes", wire::kRequestBulkWrite, word(1), 100, Bytes(100, 0), 87},
        {"write of 3 MiB", wire::kRequestBulkWrite, word(1), 3u << 20, Bytes(3u << 20, 0), 87},
        {"write without a pipe", wire::kRequestBulkWrite, {1, 0}, 512, packet({3}), 87},
        {"write to the status pipe", wire::kRequestBulkWrite, word(3), 512, packet({3}), 87},
        {"status read into 100 bytes", wire::kRequestBulkRead, word(3), 100, {}, 87},
        {"read of a command pipe", wire::kRequestBulkRead, word(1), 512, {}, 87},
        {"read of pipe 9", wire::kRequestBulkRead, word(9), 512, {}, 87},
        {"read without a pipe", wire::kRequestBulkRead, {}, 512, {}, 87},
        {"count without its word", wire::kRequestDeviceCount, {}, 0, {}, 87},
        {"position without its word", wire::kRequestCurrentId, {1}, 0, {}, 87},
        {"interface without its value", wire::kRequestSetInterface, {}, 0, {}, 87},
    };
    Client client(paths_[0]);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = client.exchange(c.code, c.in, c.outLength, c.sent);
        ASSERT_TRUE(a.complete);
        EXPECT_EQ(a.status, c.status);
        EXPECT_TRUE(a.out.empty());
        EXPECT_EQ(physicalIdVia(client), 7);
    }
}

TEST_F(CardServerTest, CardsKnowTheirCountAndPosition) {
    serve({{.physicalId = 5}, {.physicalId = 3, .failInterface = true}, {.physicalId = 9}});
    ASSERT_EQ(paths_.size(), 3u);
    std::vector<std::string> listed;
    ASSERT_EQ(cs::listSockets(cs::directoryPath(), listed), 0);
    EXPECT_EQ(listed, paths_);
    const std::uint8_t ids[] = {5, 3, 9};
    for (std::uint32_t i = 0; i < 3; ++i) {
        Client c(paths_[i]);
        EXPECT_EQ(physicalIdVia(c), ids[i]);
        auto a = c.exchange(wire::kRequestCurrentId, word(0xFFFFFFFF), 0);
        EXPECT_EQ(a.status, 0u);
        EXPECT_EQ(a.in, word(i));
        a = c.exchange(wire::kRequestDeviceCount, word(0), 0);
        EXPECT_EQ(a.in, word(3));
        EXPECT_EQ(c.exchange(wire::kRequestSetInterface, {0, 1}, 0).status, i == 1 ? 31u : 0u);
        EXPECT_EQ(c.exchange(wire::kRequestCreateLowFile, {}, 0).status, 0u);
        EXPECT_EQ(c.exchange(wire::kRequestCloseLowFile, {}, 0).status, 0u);
        EXPECT_EQ(c.exchange(wire::kRequestReset, {}, 0).status, 0u);
    }
}

// A waiting read ends with what it already delivered when the acquisition
// stops or the card is reset, and 121 when no sample comes for a second.
TEST_F(CardServerTest, WaitingReadsEndWithWhatTheyDelivered) {
    serve({{.physicalId = 1}});
    struct Case {
        const char* name;
        std::uint32_t code;
        Bytes sent;
    };
    const Case cases[] = {
        {"stop", wire::kRequestBulkWrite, packet({wire::kCmdAdRun, 0})},
        {"reset", wire::kRequestReset, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client control(paths_[0]), reader(paths_[0]);
        startAcquisition(control, 4000);  // 10 kHz
        reader.request(wire::kRequestBulkRead, word(2), 1'000'000);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const auto sentAt = Clock::now();
        ASSERT_EQ(control.exchange(c.code, c.code == wire::kRequestReset ? Bytes{} : word(0), c.sent.empty() ? 0 : 512, c.sent)
                      .status,
                  0u);
        const auto a = reader.answer();
        EXPECT_LT(Clock::now() - sentAt, std::chrono::milliseconds(500));
        ASSERT_TRUE(a.complete);
        EXPECT_EQ(a.status, 995u);
        EXPECT_GT(a.out.size(), 0u);
        EXPECT_EQ(a.bytesReturned, a.out.size());
        EXPECT_EQ(a.out[1] >> 4, 8) << "channel 8's words";
    }

    Client reader(paths_[0]);
    const auto start = Clock::now();
    const auto a = reader.exchange(wire::kRequestBulkRead, word(2), 2);
    const auto waited = Clock::now() - start;
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.status, 121u);
    EXPECT_EQ(a.bytesReturned, 0u);
    EXPECT_GE(waited, std::chrono::milliseconds(990));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
}

TEST_F(CardServerTest, UnpluggedCardEndsItsReadsAndLeaves) {
    serve({{.physicalId = 1, .unplugAfterMs = 150}, {.physicalId = 2}});
    Client control(paths_[0]), reader(paths_[0]), idle(paths_[0]), other(paths_[1]);
    startAcquisition(control, 4000);
    const auto a = reader.exchange(wire::kRequestBulkRead, word(2), 10'000'000);
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.status, 1167u);
    EXPECT_GT(a.out.size(), 0u);
    EXPECT_EQ(a.bytesReturned, a.out.size());
    EXPECT_TRUE(reader.closedByServer());
    EXPECT_TRUE(idle.closedByServer());
    EXPECT_FALSE(std::filesystem::exists(paths_[0]));
    EXPECT_EQ(connectTo(paths_[0]), -1);
    EXPECT_EQ(physicalIdVia(other), 2);
    EXPECT_EQ(other.exchange(wire::kRequestDeviceCount, word(0), 0).in, word(1));
    EXPECT_EQ(other.exchange(wire::kRequestCurrentId, word(0), 0).in, word(0)) << "the card moved up";
}

// Sockets of a server that is gone are cleared away; a server that still
// answers keeps its directory, and a second one does not start beside it.
TEST_F(CardServerTest, StaleSocketsAreRemovedAndALiveServerIsKept) {
    const std::string dir = cs::directoryPath();
    ASSERT_EQ(cs::prepareDirectory(dir), 0);
    for (const int position : {0, 5}) {
        const std::string path = dir + "/" + cs::socketName(position);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        close(fd);  // bound, never listening: what a killed server leaves
    }
    serve({{.physicalId = 4}});
    std::vector<std::string> listed;
    ASSERT_EQ(cs::listSockets(dir, listed), 0);
    EXPECT_EQ(listed, paths_);

    CardServer second(ServerOptions{{{.physicalId = 6}, {.physicalId = 8}}, true});
    std::string error;
    EXPECT_FALSE(second.start(error));
    EXPECT_NE(error.find("another server"), std::string::npos) << error;
    Client c(paths_[0]);
    EXPECT_EQ(physicalIdVia(c), 4);

    server_->stop();
    ASSERT_EQ(cs::listSockets(dir, listed), 0);
    EXPECT_TRUE(listed.empty()) << "stop removes the sockets";
}

TEST_F(CardServerTest, StopEndsWaitingReadsAndConnections) {
    serve({{.physicalId = 1}});
    Client reader(paths_[0]), idle(paths_[0]);
    reader.request(wire::kRequestBulkRead, word(2), 512);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = Clock::now();
    server_->stop();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_FALSE(reader.answer().complete);
    EXPECT_TRUE(idle.closedByServer());
    EXPECT_FALSE(std::filesystem::exists(paths_[0]));
}

// Unpaced samples come as fast as they are read, in order.
TEST_F(CardServerTest, UnpacedCardFillsLargeReadsAtOnce) {
    serve({{.physicalId = 1}}, /*paced=*/false);
    Client c(paths_[0]);
    startAcquisition(c, 4'000'000);  // 10 Hz: a paced card would take hours
    const auto a = c.exchange(wire::kRequestBulkRead, word(2), 4'000'000);
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.status, 0u);
    ASSERT_EQ(a.out.size(), 4'000'000u);
    EXPECT_EQ(a.bytesReturned, a.out.size());
    for (std::size_t i = 1; i < a.out.size(); i += 2) ASSERT_EQ(a.out[i] >> 4, 8) << i;
}

// Large unpaced reads leave the server without being copied by it; what
// arrives is still exactly the card's stream, in order, also across a change
// of the scan between reads (the stored stream the earlier answers came
// from is replaced then).
TEST_F(CardServerTest, UnpacedSamplesArriveExactlyAsTheCardMakesThem) {
    serve({{.physicalId = 1}}, /*paced=*/false);
    Client c(paths_[0]);
    CardModel expected({.physicalId = 1}, /*paced=*/false);
    auto command = [&](const Bytes& p) {
        ASSERT_EQ(c.exchange(wire::kRequestBulkWrite, word(0), 512, p).status, 0u);
        ASSERT_EQ(expected.write(0, p.data(), p.size(), 0), kAnswerOk);
    };
    auto start = [&](std::uint8_t first, std::uint8_t last) {
        Bytes p = packet({wire::kCmdAdParams, first, last});
        const Bytes d = word(40);  // 1 MS/s
        std::copy(d.begin(), d.end(), p.begin() + 5);
        command(p);
        p[0] = wire::kCmdAdRun;
        p[1] = 1;
        command(p);
    };
    auto readAndCompare = [&](std::uint32_t bytes) {
        const auto a = c.exchange(wire::kRequestBulkRead, word(2), bytes);
        ASSERT_TRUE(a.complete);
        ASSERT_EQ(a.status, 0u);
        ASSERT_EQ(a.out.size(), bytes);
        Bytes want(bytes);
        std::size_t made = 0;
        while (made < bytes) {
            const std::size_t n = expected.readSamples(want.data() + made, bytes - made, 0);
            ASSERT_GT(n, 0u);
            made += n;
        }
        ASSERT_TRUE(a.out == want) << "a read of " << bytes << " bytes";
    };
    start(0, 7);
    for (const std::uint32_t bytes : {131072u, 131072u, 1000u, 600000u}) readAndCompare(bytes);
    start(2, 5);
    for (const std::uint32_t bytes : {131072u, 262144u, 4096u}) readAndCompare(bytes);
}

// A client that sends requests and never reads the answers holds up nobody
// but itself: its answers wait for it outside the card's lock, and after a
// while it loses its connection. Another client of the same card is served
// all along.
TEST_F(CardServerTest, AClientThatNeverReadsLosesOnlyItsOwnConnection) {
    serve({{.physicalId = 2}});
    Client deaf(paths_[0]), other(paths_[0]);
    ASSERT_TRUE(deaf.connected());
    ASSERT_TRUE(other.connected());
    other.boundReceives(std::chrono::seconds(20));
    // Commands that take the card's lock (a write, a reset), until the
    // server stops taking more because its answers are not read.
    const Bytes digitalOut = packet({wire::kCmdDigitalOut, 0x5A, 0x00});
    Bytes writeRequest(sizeof(cs::RequestHeader));
    const cs::RequestHeader writeHeader{cs::kRequestMagic, wire::kRequestBulkWrite, 4, 512};
    std::memcpy(writeRequest.data(), &writeHeader, sizeof writeHeader);
    const Bytes pipe1 = word(1);
    writeRequest.insert(writeRequest.end(), pipe1.begin(), pipe1.end());
    writeRequest.insert(writeRequest.end(), digitalOut.begin(), digitalOut.end());
    const cs::RequestHeader resetHeader{cs::kRequestMagic, wire::kRequestReset, 0, 0};
    auto stalledSince = Clock::now();
    for (int i = 0; Clock::now() - stalledSince < std::chrono::milliseconds(200); ++i) {
        const bool reset = i % 2 == 1;
        const void* bytes = reset ? static_cast<const void*>(&resetHeader) : writeRequest.data();
        const std::size_t length = reset ? sizeof resetHeader : writeRequest.size();
        const ssize_t n = send(deaf.fd(), bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(length)) {
            stalledSince = Clock::now();
            continue;
        }
        ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << std::strerror(errno);
        // A request cut short would end the connection by itself; send the
        // rest of it as room comes, as a blocked client would.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --i;
    }

    // The same card goes on answering the other client, commands included.
    const auto a = other.exchange(wire::kRequestBulkWrite, word(1), 512, packet({wire::kCmdDigitalOut, 0x3C, 0x00}));
    ASSERT_TRUE(a.complete) << "the card froze behind the client that does not read";
    EXPECT_EQ(a.status, 0u);
    const auto status = other.exchange(wire::kRequestBulkRead, word(3), 512);
    ASSERT_TRUE(status.complete);
    EXPECT_EQ(status.out[wire::status::kDigitalInputsLow], 0x3C);
    EXPECT_TRUE(other.exchange(wire::kRequestReset, {}, 0).complete);

    // The client that does not read loses its connection (its unread
    // answers stay behind; it is not read here, as reading would make it a
    // client that reads).
    pollfd end{deaf.fd(), POLLRDHUP, 0};
    ASSERT_EQ(poll(&end, 1, 20000), 1) << "the connection is still open";
    EXPECT_NE(end.revents & (POLLRDHUP | POLLHUP), 0);
    Client fresh(paths_[0]);
    EXPECT_EQ(physicalIdVia(fresh), 2);
}

// The same for a client that asks for a large sample read and takes none of
// it: the samples wait for it only so long.
TEST_F(CardServerTest, AClientThatTakesNoSamplesLosesItsConnection) {
    serve({{.physicalId = 2}}, /*paced=*/false);
    Client deaf(paths_[0]), other(paths_[0]);
    other.boundReceives(std::chrono::seconds(20));
    startAcquisition(deaf, 40);
    deaf.request(wire::kRequestBulkRead, word(2), 1u << 30);
    pollfd end{deaf.fd(), POLLRDHUP, 0};
    ASSERT_EQ(poll(&end, 1, 20000), 1) << "the connection is still open";
    EXPECT_EQ(physicalIdVia(other), 2);
}

std::size_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// Connections that announce a large write and send nothing of it cost the
// server no more memory than idle ones: memory follows the bytes that come.
TEST_F(CardServerTest, AnnouncedWritesTakeNoMemoryBeforeTheirBytes) {
    serve({{.physicalId = 2}});
    constexpr int kConnections = 256;
    constexpr std::uint32_t kAnnounced = 1u << 20;
    std::vector<std::unique_ptr<Client>> clients;
    // What a connection costs anyway (its thread, its buffers), measured on
    // idle ones that have each been answered once.
    const std::size_t start = residentBytes();
    for (int i = 0; i < kConnections; ++i) {
        auto c = std::make_unique<Client>(paths_[0]);
        ASSERT_TRUE(c->connected());
        ASSERT_TRUE(c->exchange(wire::kRequestDeviceCount, word(0), 0).complete);
        clients.push_back(std::move(c));
    }
    const std::size_t idle = residentBytes();
    for (int i = 0; i < kConnections; ++i) {
        auto c = std::make_unique<Client>(paths_[0]);
        ASSERT_TRUE(c->connected());
        const cs::RequestHeader header{cs::kRequestMagic, wire::kRequestBulkWrite, 4, kAnnounced};
        ASSERT_TRUE(c->sendRaw(&header, sizeof header));
        const Bytes pipe = word(1);
        ASSERT_TRUE(c->sendRaw(pipe.data(), pipe.size()));
        clients.push_back(std::move(c));
    }
    // Each connection's thread has taken the announcement (its bytes left
    // the client's queue) and waits for the payload.
    for (auto& c : clients) {
        int queued = 1;
        for (int tries = 0; tries < 20000 && queued > 0; ++tries) {
            ASSERT_EQ(ioctl(c->fd(), SIOCOUTQ, &queued), 0);
            if (queued > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(queued, 0) << "the server never took the announcement";
    }
    const std::size_t announced = residentBytes();
    const std::size_t idleCost = idle - std::min(start, idle);
    const std::size_t announcedCost = announced - std::min(idle, announced);
    EXPECT_LT(announcedCost, idleCost + std::size_t{kConnections} * kAnnounced / 4)
        << kConnections << " connections cost " << idleCost / 1024 << " KiB idle and " << announcedCost / 1024
        << " KiB with a write announced";

    // A write whose bytes do come is still served, and refused for its length.
    Client full(paths_[0]);
    full.boundReceives(std::chrono::seconds(20));
    const auto a = full.exchange(wire::kRequestBulkWrite, word(1), kAnnounced, Bytes(kAnnounced, 0));
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.status, 87u);
    EXPECT_EQ(physicalIdVia(full), 2);
}

// Whatever the umask, the card directory is private and each card socket
// can be used by its owner alone.
TEST_F(CardServerTest, SocketsAreOwnerOnlyUnderAnyUmask) {
    const mode_t old = umask(0);
    serve({{.physicalId = 1}, {.physicalId = 2}});
    umask(old);
    struct stat st {};
    ASSERT_EQ(lstat(cs::directoryPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const auto& path : paths_) {
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    }
}

// A card directory that others can enter, or that another user owns, is not
// served from; the server says which and what to do.
TEST_F(CardServerTest, RefusesACardDirectoryThatIsNotPrivate) {
    const std::string dir = cs::directoryPath();
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    struct Case {
        mode_t mode;
        const char* says;
    };
    for (const Case c : {Case{0750, "mode 0750"}, Case{0701, "mode 0701"}, Case{0704, "chmod 700"},
                         Case{0770, "can be entered by other users"}}) {
        SCOPED_TRACE(c.says);
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        EXPECT_EQ(cs::checkDirectory(dir), EACCES);
        EXPECT_NE(cardDirectoryProblem().find(c.says), std::string::npos) << cardDirectoryProblem();
        CardServer server(ServerOptions{{{.physicalId = 1}}, true});
        std::string error;
        EXPECT_FALSE(server.start(error));
        EXPECT_NE(error.find(dir), std::string::npos) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    EXPECT_EQ(cardDirectoryProblem(), "");

    if (geteuid() != 0) GTEST_SKIP() << "another user's directory needs root to make";
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(cs::checkDirectory(dir), EPERM);
    CardServer server(ServerOptions{{{.physicalId = 1}}, true});
    std::string error;
    EXPECT_FALSE(server.start(error));
    for (const char* part : {"belongs to another user (uid 65534)", "XDG_RUNTIME_DIR", "remove"})
        EXPECT_NE(error.find(part), std::string::npos) << error;
    EXPECT_NE(error.find(dir), std::string::npos) << error;
    EXPECT_EQ(error, cardDirectoryProblem());
}

}  // namespace
}  // namespace tqx::sim
