// The read path against a virtual card that delivers samples as fast as
// they are read: throughput beside the card's protocol done raw between two
// processes (and a plain copy of the same bytes, the ceiling), the cost a
// read adds to the bare driver request and to the raw exchange, and the heap
// allocations a read makes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TQX5903.h"
#include "bench/allocation_counter.h"
#include "bench/environment.h"
#include "bench/measure.h"
#include "bench/names.h"
#include "device/device.h"
#include "wire/card_frames.h"

namespace tqx::bench {

namespace {

namespace cf = tqx::platform::cardframe;

constexpr std::uint32_t kStreamWords = 65'536;
constexpr std::uint32_t kSmallReadWords = 512;
// The raw stream's writer sends 2 MiB of the card's words over and over.
constexpr std::uint32_t kStretchReads = 16;

// Channels 0 to 7 read back the analog outputs: the card makes their words
// without computing a waveform, so the figure is about moving them.
constexpr int kLastStreamChannel = 7;
constexpr int kStreamFrequency = 1'000'000;

// An open virtual card with its acquisition running; `error` says why not.
struct RunningAcquisition {
    OpenCard card;
    std::string error;

    RunningAcquisition() : card(unpacedCard()) {
        if (card.handle == nullptr) {
            error = card.error;
            return;
        }
        const ADPara record = acquisitionRecord(0, kLastStreamChannel, kStreamFrequency);
        if (TQX5903_InitDeviceAD(card.handle, &record) != 1) error = "TQX5903_InitDeviceAD failed";
    }
    ~RunningAcquisition() {
        if (error.empty()) TQX5903_ReleaseDeviceAD(card.handle);
    }
    bool read(std::uint16_t* buffer, std::uint32_t words) const {
        std::uint32_t got = 0;
        return TQX5903_ReadDeviceAD(card.handle, buffer, words, &got) == 1 && got == words;
    }
};

// Looks for `length` bytes for up to kSpinNs, yielding the processor between
// looks, then sleeps in recv: what both ends of a card socket do.
constexpr std::int64_t kSpinNs = 50'000;

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

bool spinningReceive(int fd, void* buffer, std::size_t length) {
    auto* p = static_cast<char*>(buffer);
    const std::int64_t spinUntil = nowNs() + kSpinNs;
    while (length > 0) {
        const bool spinning = nowNs() < spinUntil;
        const ssize_t n = ::recv(fd, p, length, spinning ? MSG_DONTWAIT : MSG_WAITALL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && spinning) {
            ::sched_yield();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// The virtual card's protocol done raw, in a child process: a request
// header and the pipe number in, an answer header and the words out, over a
// Unix socket pair with the card socket's 4 MiB buffers, both ends spinning
// before they sleep as the library's do. Answers of kSpliceFromBytes or more
// go out as the card server sends them, mapped into a pipe and spliced into
// the socket; smaller ones with one send. It answers from `stream`, a stretch
// of what the card delivers, cycling through it, so that it sends the same
// bytes from memory of the same size as the card's server does.
class RawCard {
public:
    static constexpr std::size_t kSpliceFromBytes = 4096;

    explicit RawCard(std::vector<std::uint16_t> stream) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            error = "socketpair failed";
            return;
        }
        constexpr int kSocketBufferBytes = 4 << 20;
        for (const int fd : ends) {
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
        }
        card_ = ::fork();
        if (card_ == 0) {
            ::close(ends[0]);
            PinnedThread pin(streamPlacement().feeder);
            serve(ends[1], stream);
            ::_exit(0);
        }
        ::close(ends[1]);
        if (card_ < 0) {
            ::close(ends[0]);
            error = "fork failed";
            return;
        }
        fd_ = ends[0];
    }
    ~RawCard() {
        if (fd_ >= 0) ::close(fd_);
        if (card_ > 0) ::waitpid(card_, nullptr, 0);
    }
    RawCard(const RawCard&) = delete;
    RawCard& operator=(const RawCard&) = delete;

    // One kRequestBulkRead of `words` words on the sample pipe.
    bool read(std::uint16_t* buffer, std::uint32_t words) const {
        struct {
            cf::RequestHeader header;
            std::uint32_t pipe;
        } request{{cf::kRequestMagic, wire::kRequestBulkRead, 4, words * 2}, wire::kPipeSamples};
        if (::send(fd_, &request, sizeof request, MSG_NOSIGNAL) != sizeof request) return false;
        cf::AnswerHeader answer{};
        return spinningReceive(fd_, &answer, sizeof answer) && answer.kind == cf::kDataLast &&
               answer.length == words * 2 && spinningReceive(fd_, buffer, answer.length);
    }

    std::string error;

private:
    static void serve(int fd, const std::vector<std::uint16_t>& stream) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(stream.data());
        const std::size_t total = stream.size() * 2;
        std::size_t at = 0;
        int pipe[2] = {-1, -1};
        if (::pipe2(pipe, O_CLOEXEC) == 0) ::fcntl(pipe[1], F_SETPIPE_SZ, 256 * 1024);
        for (;;) {
            cf::RequestHeader request{};
            std::uint32_t pipeNumber = 0;
            if (!spinningReceive(fd, &request, sizeof request) || request.inLength != 4 ||
                !spinningReceive(fd, &pipeNumber, 4))
                return;
            const std::size_t length = std::min<std::size_t>(request.outLength, total);
            if (at + length > total) at = 0;
            const cf::AnswerHeader answer{cf::kDataLast, static_cast<std::uint32_t>(length), 0,
                                          static_cast<std::uint32_t>(length)};
            if (length < kSpliceFromBytes || pipe[0] < 0) {
                iovec parts[2] = {{const_cast<cf::AnswerHeader*>(&answer), sizeof answer},
                                  {const_cast<std::uint8_t*>(bytes + at), length}};
                msghdr message{};
                message.msg_iov = parts;
                message.msg_iovlen = 2;
                if (::sendmsg(fd, &message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof answer + length)) return;
            } else {
                if (::send(fd, &answer, sizeof answer, MSG_NOSIGNAL) != sizeof answer) return;
                std::size_t sent = 0;
                while (sent < length) {
                    iovec piece{const_cast<std::uint8_t*>(bytes + at + sent), length - sent};
                    const ssize_t mapped = ::vmsplice(pipe[1], &piece, 1, 0);
                    if (mapped <= 0) return;
                    for (ssize_t inPipe = mapped; inPipe > 0;) {
                        const ssize_t moved = ::splice(pipe[0], nullptr, fd, nullptr, static_cast<std::size_t>(inPipe),
                                                       SPLICE_F_MOVE);
                        if (moved <= 0) return;
                        inPipe -= moved;
                    }
                    sent += static_cast<std::size_t>(mapped);
                }
            }
            at += length;
        }
    }

    pid_t card_ = -1;
    int fd_ = -1;
};

// Words per second through TQX5903_ReadDeviceAD, beside the raw socket
// stream. The two take turns in short batches, so that changes in the
// machine's load during the run fall on both alike: the ratio is the median
// of the ratios of neighbouring batches, the rates the medians of each.
void stream(benchmark::State& state) {
    RunningAcquisition acquisition;
    if (!acquisition.error.empty()) {
        state.SkipWithError(acquisition.error.c_str());
        return;
    }
    // A stretch of the card's own stream, as large as the server's stored
    // period can be, for the raw writer to send.
    std::vector<std::uint16_t> stretch(std::size_t{kStreamWords} * kStretchReads);
    for (std::uint32_t i = 0; i < kStretchReads; ++i) {
        if (!acquisition.read(stretch.data() + std::size_t{i} * kStreamWords, kStreamWords)) {
            state.SkipWithError("a read came back short or failed");
            return;
        }
    }
    // The ceiling: the same bytes copied once, from memory of the same size.
    std::vector<std::uint16_t> source = stretch;
    RawCard raw(std::move(stretch));
    if (!raw.error.empty()) {
        state.SkipWithError(raw.error.c_str());
        return;
    }
    PinnedThread pin(streamPlacement().reader);
    std::vector<std::uint16_t> buffer(kStreamWords);
    auto library = [&] { return acquisition.read(buffer.data(), kStreamWords); };
    auto socket = [&] { return raw.read(buffer.data(), kStreamWords); };
    std::size_t copied = 0;
    auto copy = [&] {
        std::memcpy(buffer.data(), source.data() + copied, std::size_t{kStreamWords} * 2);
        benchmark::ClobberMemory();
        copied = (copied + kStreamWords) % source.size();
        return true;
    };

    constexpr int kRounds = 100;
    constexpr int kBatch = 100;
    std::vector<double> libraryRate, rawRate, copyRate, ratios, ceilingRatios;
    bool ok = true;
    auto batch = [&](const auto& read) {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) ok = read() && ok;
        return double{kStreamWords} * kBatch / secondsSince(start);
    };
    for (int i = 0; i < 50; ++i) ok = library() && socket() && ok;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            double viaLibrary, viaSocket;
            if (round % 2 == 0) {
                viaLibrary = batch(library);
                viaSocket = batch(socket);
            } else {
                viaSocket = batch(socket);
                viaLibrary = batch(library);
            }
            libraryRate.push_back(viaLibrary);
            rawRate.push_back(viaSocket);
            ratios.push_back(viaLibrary / viaSocket);
            if (round % 10 == 0) {
                const double viaCopy = batch(copy);
                copyRate.push_back(viaCopy);
                ceilingRatios.push_back(viaLibrary / viaCopy);
            }
        }
    }
    if (!ok) {
        state.SkipWithError("a read came back short or failed");
        return;
    }
    state.counters["library_words_per_s"] = median(libraryRate);
    state.counters["raw_words_per_s"] = median(rawRate);
    state.counters["ratio"] = median(ratios);
    state.counters["memcpy_words_per_s"] = median(copyRate);
    state.counters["ceiling_ratio"] = median(ceilingRatios);
    state.counters["reader_cpu"] = streamPlacement().reader;
    state.counters["feeder_cpu"] = streamPlacement().feeder;
}

// TQX5903_ReadDeviceAD against the same request issued straight on the
// card's driver connection, beneath the library. The two alternate in
// batches so that drift in the machine's load falls on both alike.
void readCost(benchmark::State& state) {
    RunningAcquisition acquisition;
    if (!acquisition.error.empty()) {
        state.SkipWithError(acquisition.error.c_str());
        return;
    }
    const device::DeviceRef device = device::findDevice(acquisition.card.handle);
    if (!device || device->connection == nullptr) {
        state.SkipWithError("no driver connection beneath the handle");
        return;
    }
    platform::DriverConnection& connection = *device->connection;
    std::vector<std::uint16_t> buffer(kSmallReadWords);
    std::vector<std::uint16_t> stretch(std::size_t{kSmallReadWords} * 64);
    for (std::size_t at = 0; at < stretch.size(); at += kSmallReadWords) {
        if (!acquisition.read(stretch.data() + at, kSmallReadWords)) {
            state.SkipWithError("a read came back short or failed");
            return;
        }
    }
    RawCard raw(std::move(stretch));
    if (!raw.error.empty()) {
        state.SkipWithError(raw.error.c_str());
        return;
    }
    auto exchange = [&] { return raw.read(buffer.data(), kSmallReadWords); };

    auto direct = [&] {
        std::uint8_t pipeWord[4] = {static_cast<std::uint8_t>(wire::kPipeSamples), 0, 0, 0};
        std::uint32_t bytes = 0;
        return connection.control(wire::kRequestBulkRead, pipeWord, sizeof pipeWord, buffer.data(),
                                  kSmallReadWords * 2, &bytes) &&
               bytes == kSmallReadWords * 2;
    };
    auto library = [&] { return acquisition.read(buffer.data(), kSmallReadWords); };

    constexpr int kRounds = 40;
    constexpr int kBatch = 500;
    std::vector<double> directNs, libraryNs, rawNs, rawRatios;
    bool ok = true;
    auto batch = [&](const auto& read, std::vector<double>& into) {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) ok = read() && ok;
        into.push_back(secondsSince(start) * 1e9 / kBatch);
    };
    for (int i = 0; i < kBatch; ++i) ok = direct() && library() && ok;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            if (round % 2 == 0) {
                batch(direct, directNs);
                batch(library, libraryNs);
                batch(exchange, rawNs);
            } else {
                batch(exchange, rawNs);
                batch(library, libraryNs);
                batch(direct, directNs);
            }
            rawRatios.push_back(libraryNs.back() / rawNs.back());
        }
    }
    if (!ok) {
        state.SkipWithError("a read came back short or failed");
        return;
    }
    state.counters["library_ns"] = median(libraryNs);
    state.counters["direct_ns"] = median(directNs);
    state.counters["raw_ns"] = median(rawNs);
    state.counters["raw_ratio"] = median(rawRatios);
}

// Heap allocations made on the reading thread per TQX5903_ReadDeviceAD, for
// small and for large reads.
void readAllocations(benchmark::State& state) {
    RunningAcquisition acquisition;
    if (!acquisition.error.empty()) {
        state.SkipWithError(acquisition.error.c_str());
        return;
    }
    std::vector<std::uint16_t> buffer(kStreamWords);
    // A zero is only worth something if the counter sees allocations at all.
    {
        const std::uint64_t before = allocationsOnThisThread();
        void* probe = std::malloc(16);
        benchmark::DoNotOptimize(probe);
        std::free(probe);
        auto* object = new std::string(64, 'x');
        benchmark::DoNotOptimize(object);
        delete object;
        if (allocationsOnThisThread() - before < 2) {
            state.SkipWithError("the allocation counter does not see allocations");
            return;
        }
    }
    for (int i = 0; i < 10; ++i) acquisition.read(buffer.data(), kSmallReadWords);
    constexpr std::uint64_t kSmallReads = 10'000;
    constexpr std::uint64_t kLargeReads = 200;
    bool ok = true;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        const std::uint64_t before = allocationsOnThisThread();
        for (std::uint64_t i = 0; i < kSmallReads; ++i) ok = acquisition.read(buffer.data(), kSmallReadWords) && ok;
        for (std::uint64_t i = 0; i < kLargeReads; ++i) ok = acquisition.read(buffer.data(), kStreamWords) && ok;
        allocations = allocationsOnThisThread() - before;
    }
    if (!ok) {
        state.SkipWithError("a read came back short or failed");
        return;
    }
    state.counters["per_read"] = static_cast<double>(allocations) / static_cast<double>(kSmallReads + kLargeReads);
    state.counters["allocations"] = static_cast<double>(allocations);
}

const bool registered = [] {
    benchmark::RegisterBenchmark(names::kStream, stream)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(names::kReadCost, readCost)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(names::kAllocations, readAllocations)->Iterations(1)->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace

}  // namespace tqx::bench
