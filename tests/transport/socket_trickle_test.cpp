// A card server that trickles its answers a byte at a time: a command or a
// status read fails within its one bound, however the bytes come, while a
// sample read goes on for as long as samples keep coming.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "transport/linux/socket_transport.h"
#include "wire/card_frames.h"
#include "wire/packet_layout.h"

namespace {

namespace cf = tqx::platform::cardframe;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool readAll(int fd, void* buffer, std::size_t length) {
    auto* p = static_cast<char*>(buffer);
    while (length > 0) {
        const ssize_t n = ::recv(fd, p, length, 0);
        if (n <= 0) return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Serves one card socket in a directory of its own; each request is
// answered with `payload` bytes of data, one byte every `pace`.
class TricklingCard {
public:
    TricklingCard(std::uint32_t payload, milliseconds pace) : payload_(payload), pace_(pace) {
        char tmpl[] = "/tmp/tqx-trickle-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        path_ = dir_ + "/card-00";
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(listener_, 8) == 0;
        if (ok_) server_ = std::thread([this] { serve(); });
    }
    ~TricklingCard() {
        ::shutdown(listener_, SHUT_RDWR);
        if (server_.joinable()) server_.join();
        ::close(listener_);
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }

private:
    void serve() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            cf::RequestHeader request{};
            std::uint8_t in[cf::kMaxInLength];
            if (readAll(fd, &request, sizeof request) && request.inLength <= sizeof in &&
                readAll(fd, in, request.inLength)) {
                std::vector<std::uint8_t> answer(sizeof(cf::AnswerHeader) + payload_);
                const cf::AnswerHeader header{cf::kDataLast, payload_, 0, payload_};
                std::memcpy(answer.data(), &header, sizeof header);
                for (std::uint32_t i = 0; i < payload_; ++i) answer[sizeof header + i] = static_cast<std::uint8_t>(i);
                for (const std::uint8_t byte : answer) {
                    if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
                    std::this_thread::sleep_for(pace_);
                }
            }
            ::close(fd);
        }
    }

    const std::uint32_t payload_;
    const milliseconds pace_;
    std::string dir_, path_;
    int listener_ = -1;
    bool ok_ = false;
    std::thread server_;
};

struct Outcome {
    bool ok;
    std::uint32_t error;
    std::uint32_t count;
    long ms;
};

Outcome bulkRead(tqx::platform::DriverConnection& card, std::uint32_t pipe, std::vector<std::uint8_t>& out) {
    std::uint8_t in[4];
    tqx::wire::putLe32(in, pipe);
    std::uint32_t count = 0;
    const auto start = Clock::now();
    const bool ok = card.control(tqx::wire::kRequestBulkRead, in, sizeof in, out.data(),
                                 static_cast<std::uint32_t>(out.size()), &count);
    const std::uint32_t error = ok ? 0 : tqx::platform::lastError();
    return {ok, error, count,
            static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count())};
}

// A status answer has one deadline in all: 512 bytes at 20 ms a byte would
// take ten seconds, and at 400 ms a byte each wait alone stays within the
// bound. Samples that keep coming are all read: 64 bytes at 25 ms a byte
// take two seconds, more than the read's silence bound, but are never
// silent for long.
TEST(TricklingServer, AnAnswerHasOneDeadlineWhileSamplesMayTakeAsLongAsTheyKeepComing) {
    struct Case {
        std::uint32_t pipe, bytes;
        milliseconds pace;
        bool ok;
        long atLeastMs, belowMs;
    };
    const Case cases[] = {
        {tqx::wire::kPipeStatus, 512, milliseconds(20), false, 450, 900},
        {tqx::wire::kPipeStatus, 512, milliseconds(400), false, 450, 900},
        {tqx::wire::kPipeSamples, 64, milliseconds(25), true, 1500, 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pipe " << c.pipe << ", " << c.pace.count() << " ms a byte");
        TricklingCard server(c.bytes, c.pace);
        ASSERT_TRUE(server.ok());
        tqx::platform::SocketTransport transport;
        auto card = transport.open(server.path());
        ASSERT_TRUE(card);
        std::vector<std::uint8_t> out(c.bytes);
        const Outcome o = bulkRead(*card, c.pipe, out);
        EXPECT_EQ(o.ok, c.ok) << o.error;
        EXPECT_GE(o.ms, c.atLeastMs);
        EXPECT_LT(o.ms, c.belowMs);
        if (c.ok) {
            EXPECT_EQ(o.count, c.bytes);
            for (std::uint32_t i = 0; i < c.bytes; ++i) EXPECT_EQ(out[i], i) << i;
        } else {
            EXPECT_EQ(o.error, 121u);
        }
        EXPECT_TRUE(card->close());
    }
}

}  // namespace
