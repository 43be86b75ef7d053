// The read path against a virtual card that delivers samples as fast as
// they are read: throughput beside a raw socket stream between two
// processes, the cost a read adds to the bare driver request, and the heap
// allocations a read makes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TQX5903.h"
#include "bench/allocation_counter.h"
#include "bench/environment.h"
#include "bench/measure.h"
#include "bench/names.h"
#include "device/device.h"

namespace tqx::bench {

namespace {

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

// A child process that writes the same sample words into one end of a Unix
// socket pair, in pieces of one read each, as fast as the parent takes them
// from the other: the most the local socket transport can carry. It cycles
// through `stream`, a stretch of what the card delivers, so that it sends
// the same bytes from memory of the same size as the card's server does.
class RawStream {
public:
    RawStream(std::vector<std::uint16_t> stream, std::uint32_t wordsPerRead) : bytes_(std::size_t{wordsPerRead} * 2) {
        int ends[2];
        if (stream.size() < wordsPerRead || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            error = "socketpair failed";
            return;
        }
        writer_ = ::fork();
        if (writer_ == 0) {
            ::close(ends[0]);
            PinnedThread pin(streamPlacement().feeder);
            const std::size_t pieces = stream.size() / wordsPerRead;
            for (std::size_t i = 0;; i = (i + 1) % pieces)
                if (::send(ends[1], stream.data() + i * wordsPerRead, bytes_, MSG_NOSIGNAL) <= 0) break;
            ::_exit(0);
        }
        ::close(ends[1]);
        if (writer_ < 0) {
            ::close(ends[0]);
            error = "fork failed";
            return;
        }
        fd_ = ends[0];
    }
    ~RawStream() {
        if (fd_ >= 0) ::close(fd_);
        if (writer_ > 0) ::waitpid(writer_, nullptr, 0);
    }
    RawStream(const RawStream&) = delete;
    RawStream& operator=(const RawStream&) = delete;

    bool read(std::uint16_t* buffer) const {
        auto* p = reinterpret_cast<char*>(buffer);
        std::size_t left = bytes_;
        while (left > 0) {
            const ssize_t n = ::recv(fd_, p, left, MSG_WAITALL);
            if (n <= 0) return false;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        return true;
    }

    std::string error;

private:
    std::size_t bytes_;
    pid_t writer_ = -1;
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
    RawStream raw(std::move(stretch), kStreamWords);
    if (!raw.error.empty()) {
        state.SkipWithError(raw.error.c_str());
        return;
    }
    PinnedThread pin(streamPlacement().reader);
    std::vector<std::uint16_t> buffer(kStreamWords);
    auto library = [&] { return acquisition.read(buffer.data(), kStreamWords); };
    auto socket = [&] { return raw.read(buffer.data()); };

    constexpr int kRounds = 100;
    constexpr int kBatch = 100;
    std::vector<double> libraryRate, rawRate, ratios;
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
        }
    }
    if (!ok) {
        state.SkipWithError("a read came back short or failed");
        return;
    }
    state.counters["library_words_per_s"] = median(libraryRate);
    state.counters["raw_words_per_s"] = median(rawRate);
    state.counters["ratio"] = median(ratios);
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
    std::vector<double> directNs, libraryNs;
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
            } else {
                batch(library, libraryNs);
                batch(direct, directNs);
            }
        }
    }
    if (!ok) {
        state.SkipWithError("a read came back short or failed");
        return;
    }
    state.counters["library_ns"] = median(libraryNs);
    state.counters["direct_ns"] = median(directNs);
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
