// The read path over USB: the virtual card emulated on a USB bus
// (`tqx5903 sim --usb`), read through the library and, in the same run, with
// libusb used directly on the same card. Per-read cost, streaming rate and
// the heap allocations of a read.
//
// A program meets the emulated bus only when the emulator starts it, so each
// of these benchmarks runs the benchmark program again, for itself alone, on
// the bus, and takes the figures of that run as its own.
#include <benchmark/benchmark.h>
#include <libusb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TQX5903.h"
#include "bench/allocation_counter.h"
#include "bench/environment.h"
#include "bench/measure.h"
#include "bench/names.h"
#include "wire/packet_layout.h"
#include "wire/usb_identity.h"

namespace tqx::bench {

namespace {

constexpr std::uint32_t kStreamWords = 65'536;
constexpr std::uint32_t kSmallReadWords = 512;
constexpr int kLastStreamChannel = 7;
constexpr int kStreamFrequency = 1'000'000;
constexpr unsigned kRawTimeoutMs = 2000;

bool onUsbBus() { return std::getenv("UMOCKDEV_DIR") != nullptr; }

// The card through the library. Only one program (and one libusb context)
// may hold the card's interface at a time, so the library's handle and the
// raw reader take turns: each opens the card for its batch.
struct LibraryCard {
    TQX5903_HANDLE handle = TQX5903_CreateDevice(0);
    ~LibraryCard() {
        if (ok()) TQX5903_ReleaseDevice(handle);
    }
    bool ok() const { return handle != nullptr && handle != TQX5903_INVALID_HANDLE; }
    bool read(std::uint16_t* buffer, std::uint32_t words) const {
        std::uint32_t got = 0;
        return TQX5903_ReadDeviceAD(handle, buffer, words, &got) == 1 && got == words;
    }
};

// The same card through libusb directly: one synchronous bulk transfer on
// the sample endpoint per read.
class RawCard {
public:
    RawCard() {
        if (libusb_init(&ctx_) != 0) {
            ctx_ = nullptr;
            return;
        }
        handle_ = libusb_open_device_with_vid_pid(ctx_, wire::usb::kDefaultId.vendor, wire::usb::kDefaultId.product);
        if (handle_ != nullptr && libusb_claim_interface(handle_, wire::usb::kInterface) != 0) {
            libusb_close(handle_);
            handle_ = nullptr;
        }
    }
    ~RawCard() {
        if (handle_ != nullptr) {
            libusb_release_interface(handle_, wire::usb::kInterface);
            libusb_close(handle_);
        }
        if (ctx_ != nullptr) libusb_exit(ctx_);
    }
    RawCard(const RawCard&) = delete;
    RawCard& operator=(const RawCard&) = delete;
    bool ok() const { return handle_ != nullptr; }
    bool read(std::uint16_t* buffer, std::uint32_t words) const {
        int got = 0;
        const int bytes = static_cast<int>(words * 2);
        return libusb_bulk_transfer(handle_, wire::usb::kPipeEndpoint[wire::kPipeSamples],
                                    reinterpret_cast<unsigned char*>(buffer), bytes, &got, kRawTimeoutMs) == 0 &&
               got == bytes;
    }

private:
    libusb_context* ctx_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
};

// Starts the unpaced acquisition through the library; it runs on after the
// handle is released.
bool startAcquisition(std::string& error) {
    LibraryCard card;
    if (!card.ok()) {
        error = "cannot open the USB card";
        return false;
    }
    const ADPara record = acquisitionRecord(0, kLastStreamChannel, kStreamFrequency);
    if (TQX5903_InitDeviceAD(card.handle, &record) != 1) {
        error = "TQX5903_InitDeviceAD failed";
        return false;
    }
    return true;
}

// Time per read, in nanoseconds, of `batch` reads of `words` each, library
// and raw reader taking turns for `rounds` rounds (the order swapped every
// round); the medians of each.
struct Timing {
    double libraryNs = 0, rawNs = 0, ratio = 0;
    bool ok = true;
};
Timing alternate(std::uint32_t words, int rounds, int batch) {
    Timing t;
    std::vector<std::uint16_t> buffer(words);
    std::vector<double> library, raw, ratios;
    auto libraryBatch = [&] {
        LibraryCard card;
        t.ok = card.ok() && t.ok;
        if (!card.ok()) return 0.0;
        card.read(buffer.data(), words);  // the first read after an open warms up
        const auto start = Clock::now();
        for (int i = 0; i < batch; ++i) t.ok = card.read(buffer.data(), words) && t.ok;
        return secondsSince(start) * 1e9 / batch;
    };
    auto rawBatch = [&] {
        RawCard card;
        t.ok = card.ok() && t.ok;
        if (!card.ok()) return 0.0;
        card.read(buffer.data(), words);
        const auto start = Clock::now();
        for (int i = 0; i < batch; ++i) t.ok = card.read(buffer.data(), words) && t.ok;
        return secondsSince(start) * 1e9 / batch;
    };
    for (int round = 0; round < rounds && t.ok; ++round) {
        double viaLibrary, viaRaw;
        if (round % 2 == 0) {
            viaLibrary = libraryBatch();
            viaRaw = rawBatch();
        } else {
            viaRaw = rawBatch();
            viaLibrary = libraryBatch();
        }
        library.push_back(viaLibrary);
        raw.push_back(viaRaw);
        ratios.push_back(viaLibrary / viaRaw);
    }
    t.libraryNs = median(library);
    t.rawNs = median(raw);
    t.ratio = median(ratios);
    return t;
}

void measureReadCost(benchmark::State& state) {
    const Timing t = alternate(kSmallReadWords, 40, 100);
    if (!t.ok) return state.SkipWithError("a read came back short or failed");
    state.counters["library_ns"] = t.libraryNs;
    state.counters["direct_ns"] = t.rawNs;
}

void measureStream(benchmark::State& state) {
    const Timing t = alternate(kStreamWords, 20, 30);
    if (!t.ok) return state.SkipWithError("a read came back short or failed");
    state.counters["library_words_per_s"] = kStreamWords / (t.libraryNs * 1e-9);
    state.counters["raw_words_per_s"] = kStreamWords / (t.rawNs * 1e-9);
    state.counters["ratio"] = 1.0 / t.ratio;  // rates, not times
}

void measureAllocations(benchmark::State& state) {
    LibraryCard card;
    if (!card.ok()) return state.SkipWithError("cannot open the USB card");
    std::vector<std::uint16_t> buffer(kStreamWords);
    for (int i = 0; i < 20; ++i) card.read(buffer.data(), kSmallReadWords);  // the transfer pool fills
    constexpr std::uint64_t kSmallReads = 2000, kLargeReads = 100;
    bool ok = true;
    const std::uint64_t before = allocationsOnThisThread();
    for (std::uint64_t i = 0; i < kSmallReads; ++i) ok = card.read(buffer.data(), kSmallReadWords) && ok;
    for (std::uint64_t i = 0; i < kLargeReads; ++i) ok = card.read(buffer.data(), kStreamWords) && ok;
    const std::uint64_t allocations = allocationsOnThisThread() - before;
    if (!ok) return state.SkipWithError("a read came back short or failed");
    state.counters["per_read"] = static_cast<double>(allocations) / static_cast<double>(kSmallReads + kLargeReads);
    state.counters["allocations"] = static_cast<double>(allocations);
}

// On the bus: measures, and hands the figures to the run that started this
// one. Off the bus: runs this benchmark on the bus and takes its figures.
void onTheBus(benchmark::State& state, const std::string& name, void (*Measure)(benchmark::State&)) {
    if (onUsbBus()) {
        std::string error;
        if (!startAcquisition(error)) return state.SkipWithError(error.c_str());
        for (auto _ : state) Measure(state);
        std::ofstream out(usbCountersFile());
        for (const auto& [key, counter] : state.counters) out << key << " " << counter.value << "\n";
        return;
    }
    const std::string counters = workspaceRoot() + "/usb-counters", log = workspaceRoot() + "/usb-run.txt";
    std::remove(counters.c_str());
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return state.SkipWithError("no program path");
    const std::string command = "'" + toolPath() + "' sim --usb --unpaced --card 1 -- '" + self +
                                "' --benchmark_filter='^" + name + "/' --usb-counters='" + counters + "' >'" + log +
                                "' 2>&1";
    // The run's exit status says whether its own table met the targets;
    // what counts here is whether it left figures.
    for (auto _ : state) [[maybe_unused]] const int status = std::system(command.c_str());
    std::ifstream in(counters);
    std::string key;
    double value = 0;
    while (in >> key >> value) state.counters[key] = value;
    if (state.counters.empty()) {
        std::ifstream run(log);
        std::stringstream text;
        text << run.rdbuf();
        const std::string tail = text.str().substr(text.str().size() > 300 ? text.str().size() - 300 : 0);
        state.SkipWithError(("the run on the emulated USB bus gave no figures: " + tail).c_str());
    }
}

const bool registered = [] {
    const std::pair<const char*, void (*)(benchmark::State&)> figures[] = {
        {names::kUsbReadCost, measureReadCost},
        {names::kUsbStream, measureStream},
        {names::kUsbAllocations, measureAllocations},
    };
    for (const auto& [name, measure] : figures)
        benchmark::RegisterBenchmark(name, [name = std::string(name), measure](benchmark::State& state) {
            onTheBus(state, name, measure);
        })->Iterations(1)->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace

}  // namespace tqx::bench
