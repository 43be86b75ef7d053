// A small libusb program that talks to an emulated USB card the way any
// libusb program would (no part of the card library): the tests run it under
// `tqx5903 sim --usb ... -- usb_client SCENARIO [ARGS...]`.
//
// Each scenario prints what it found, one "key value" line each, and exits
// 0 when every expectation held, else 1 after a line "FAIL: what".
//
//   list                       every device: "device BUS ADDRESS VID:PID"
//   talk PHYS                  open, claim, configuration, status, DO->DI, samples
//   concurrent PHYS ROUNDS     a waiting read on pipe 2 while another thread
//                              commands on pipe 0 and reads pipe 3; a stop (or
//                              in every other round a reset) ends it short
//   orphan                     a process that held the card with a waiting read
//                              dies; the next one claims it and reads samples
//   unplug MS                  a read waits when the card leaves the bus MS ms after start
//   replug                     a card that left is found again at a new address
//   signal-unplug              the client unplugs the card (SIGUSR1 to the
//                              emulator) while a read waits, and plugs it back (SIGUSR2)
//   no-access                  opening the card is refused
//   probe                      what configuration, status read and interface
//                              selection give ("config OK", "status LIBUSB_ERROR_PIPE", ...)
//   sleep                      waits (for a signal)
//   exit N                     exits with status N
//   bench                      round trip and throughput figures
#include <libusb.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "wire/packet_layout.h"
#include "wire/usb_identity.h"

namespace {

namespace wire = tqx::wire;
namespace usb = tqx::wire::usb;
using Clock = std::chrono::steady_clock;
using Packet = std::array<std::uint8_t, wire::kPacketSize>;

constexpr unsigned kTimeoutMs = 5000;

[[noreturn]] void fail(const std::string& what) {
    std::printf("FAIL: %s\n", what.c_str());
    std::fflush(stdout);
    std::_Exit(1);
}

void expect(bool condition, const std::string& what) {
    if (!condition) fail(what);
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::uint8_t endpointOf(int pipe) { return usb::kPipeEndpoint[static_cast<std::size_t>(pipe)]; }

class Card {
public:
    explicit Card(libusb_context* ctx) {
        handle_ = libusb_open_device_with_vid_pid(ctx, usb::kDefaultId.vendor, usb::kDefaultId.product);
        expect(handle_ != nullptr, "no card to open");
        const int r = libusb_claim_interface(handle_, usb::kInterface);
        expect(r == 0, std::string("claim: ") + libusb_error_name(r));
    }
    ~Card() {
        libusb_release_interface(handle_, usb::kInterface);
        libusb_close(handle_);
    }
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    // Returns the libusb result; `moved` receives the byte count.
    int transfer(int pipe, std::uint8_t* bytes, int length, int& moved, unsigned timeoutMs = kTimeoutMs) {
        moved = 0;
        return libusb_bulk_transfer(handle_, endpointOf(pipe), bytes, length, &moved, timeoutMs);
    }
    void send(int pipe, Packet packet) {
        int moved = 0;
        const int r = transfer(pipe, packet.data(), static_cast<int>(packet.size()), moved);
        expect(r == 0 && moved == static_cast<int>(packet.size()),
               "write on pipe " + std::to_string(pipe) + ": " + libusb_error_name(r));
    }
    Packet status() {
        Packet block{};
        int moved = 0;
        const int r = transfer(wire::kPipeStatus, block.data(), static_cast<int>(block.size()), moved);
        expect(r == 0 && moved == static_cast<int>(block.size()), std::string("status: ") + libusb_error_name(r));
        return block;
    }
    libusb_device_handle* handle() const { return handle_; }

private:
    libusb_device_handle* handle_ = nullptr;
};

Packet configurationPacket() {
    Packet p{};
    std::copy(std::begin(wire::kConfiguration), std::end(wire::kConfiguration), p.begin());
    return p;
}

Packet digitalOutputs(std::uint16_t bits) {
    Packet p{};
    p[0] = wire::kCmdDigitalOut;
    wire::putLe16(&p[wire::digitalout::kOutputsLow], bits);
    return p;
}

// Parameters scanning channels first..last continuously at `rate` samples/s.
Packet adParams(int first, int last, std::int32_t rate) {
    Packet p{};
    p[0] = wire::kCmdAdParams;
    p[wire::adparam::kFirstChannel] = static_cast<std::uint8_t>(first);
    p[wire::adparam::kLastChannel] = static_cast<std::uint8_t>(last);
    wire::putLe32(&p[wire::adparam::kDivider], static_cast<std::uint32_t>(wire::adparam::kBaseClockHz / rate));
    return p;
}

Packet adRun(const Packet& params, bool start) {
    Packet p = start ? params : Packet{};
    p[0] = wire::kCmdAdRun;
    p[wire::adrun::kAction] = start ? wire::adrun::kStart : wire::adrun::kStop;
    return p;
}

libusb_context* openContext() {
    libusb_context* ctx = nullptr;
    const int r = libusb_init(&ctx);
    expect(r == 0, std::string("libusb_init: ") + libusb_error_name(r));
    return ctx;
}

int list(libusb_context* ctx) {
    libusb_device** devices = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &devices);
    expect(n >= 0, "device list");
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(devices[i], &d);
        std::printf("device %u %u %04x:%04x\n", libusb_get_bus_number(devices[i]),
                    libusb_get_device_address(devices[i]), d.idVendor, d.idProduct);
    }
    libusb_free_device_list(devices, 1);
    return 0;
}

int talk(libusb_context* ctx, int physicalId) {
    Card card(ctx);
    card.send(wire::kPipeCommand, configurationPacket());

    // The descriptors the card gives over its control endpoint match sysfs.
    libusb_device_descriptor d{};
    expect(libusb_get_device_descriptor(libusb_get_device(card.handle()), &d) == 0, "device descriptor");
    unsigned char product[64] = {};
    expect(libusb_get_string_descriptor_ascii(card.handle(), d.iProduct, product, sizeof product) > 0,
           "product string");
    std::printf("product %s\n", reinterpret_cast<char*>(product));

    const Packet block = card.status();
    expect(block[wire::status::kPhysicalId] == physicalId, "physical ID");
    std::printf("firmware %06x\n", wire::getLe24(&block[wire::status::kFirmwareVersion]));

    card.send(wire::kPipeCommand, digitalOutputs(0xA55A));
    const Packet looped = card.status();
    expect(looped[wire::status::kDigitalInputsLow] == 0x5A && looped[wire::status::kDigitalInputsHigh] == 0xA5,
           "digital outputs read back on the inputs");

    // A malformed command stalls its transfer; the card goes on.
    Packet bad{};
    bad[0] = 0x7F;
    int moved = 0;
    expect(card.transfer(wire::kPipeCommand, bad.data(), static_cast<int>(bad.size()), moved) == LIBUSB_ERROR_PIPE,
           "unknown command stalls");
    libusb_clear_halt(card.handle(), endpointOf(wire::kPipeCommand));

    // Samples of channels 8-11, each word tagged with its channel in order.
    const Packet params = adParams(8, 11, 400000);
    card.send(wire::kPipeAdControl, params);
    card.send(wire::kPipeAdControl, adRun(params, true));
    std::vector<std::uint16_t> words(4096);
    const int r = card.transfer(wire::kPipeSamples, reinterpret_cast<std::uint8_t*>(words.data()),
                                static_cast<int>(words.size() * 2), moved);
    expect(r == 0 && moved == static_cast<int>(words.size() * 2), std::string("samples: ") + libusb_error_name(r));
    for (std::size_t i = 0; i < words.size(); ++i)
        expect((words[i] >> 12) == 8 + static_cast<int>(i % 4), "channel tag of word " + std::to_string(i));
    // The stream is a byte stream: a word split between two reads goes on
    // where it stopped.
    std::vector<std::uint8_t> bytes(8192);
    expect(card.transfer(wire::kPipeSamples, bytes.data(), 3, moved) == 0 && moved == 3, "3-byte read");
    expect(card.transfer(wire::kPipeSamples, bytes.data() + 3, static_cast<int>(bytes.size() - 3), moved) == 0 &&
               moved == static_cast<int>(bytes.size() - 3),
           "read after the split word");
    for (std::size_t i = 0; i < bytes.size() / 2; ++i)
        expect((bytes[2 * i + 1] >> 4) == 8 + static_cast<int>(i % 4), "channel tag after a split word");
    card.send(wire::kPipeAdControl, adRun(params, false));
    std::printf("samples %zu\n", words.size());
    return 0;
}

// A sample read submitted (so that it surely waits before the stop is
// sent) and completed by a thread of its own, as a reader thread would.
class WaitingRead {
public:
    WaitingRead(libusb_context* ctx, libusb_device_handle* handle, std::size_t bytes) : ctx_(ctx), buffer_(bytes) {
        transfer_ = libusb_alloc_transfer(0);
        expect(transfer_ != nullptr, "alloc transfer");
        libusb_fill_bulk_transfer(transfer_, handle, endpointOf(wire::kPipeSamples), buffer_.data(),
                                  static_cast<int>(buffer_.size()), &WaitingRead::done, this, 20000);
        const int r = libusb_submit_transfer(transfer_);
        expect(r == 0, std::string("submit: ") + libusb_error_name(r));
        thread_ = std::thread([this] {
            while (!finished_.load()) libusb_handle_events_completed(ctx_, &completed_);
        });
    }
    ~WaitingRead() {
        if (thread_.joinable()) thread_.join();
        libusb_free_transfer(transfer_);
    }
    WaitingRead(const WaitingRead&) = delete;
    WaitingRead& operator=(const WaitingRead&) = delete;

    bool finished() const { return finished_.load(); }
    // Waits for the end; the transfer's status and byte count.
    std::pair<int, int> result() {
        thread_.join();
        return {transfer_->status, transfer_->actual_length};
    }
    std::size_t size() const { return buffer_.size(); }

private:
    static void LIBUSB_CALL done(libusb_transfer* transfer) {
        auto* self = static_cast<WaitingRead*>(transfer->user_data);
        self->completed_ = 1;
        self->finished_.store(true);
    }
    libusb_context* ctx_;
    std::vector<std::uint8_t> buffer_;
    libusb_transfer* transfer_ = nullptr;
    int completed_ = 0;  // for libusb, under its event lock
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

int concurrent(libusb_context* ctx, int rounds) {
    Card card(ctx);
    card.send(wire::kPipeCommand, configurationPacket());
    // A slow stream: a 64 KiB read would take seconds.
    const Packet params = adParams(8, 8, 2000);
    for (int round = 0; round < rounds; ++round) {
        card.send(wire::kPipeAdControl, params);
        card.send(wire::kPipeAdControl, adRun(params, true));
        WaitingRead read(ctx, card.handle(), 65536);
        for (int k = 0; k < 5; ++k) {
            card.send(wire::kPipeAdControl, params);
            card.send(wire::kPipeCommand, digitalOutputs(static_cast<std::uint16_t>(k)));
            expect(card.status()[wire::status::kDigitalInputsLow] == k, "status while a read waits");
        }
        expect(!read.finished(), "the read waited");
        const auto stopped = Clock::now();
        // Every other round the card is reset instead of stopped.
        if (round % 2 == 0) {
            card.send(wire::kPipeAdControl, adRun(params, false));
        } else {
            const int r = libusb_reset_device(card.handle());
            expect(r == 0, std::string("reset: ") + libusb_error_name(r));
        }
        const auto [status, moved] = read.result();
        const double ms = msSince(stopped);
        expect(status == LIBUSB_TRANSFER_COMPLETED, "stopped read: status " + std::to_string(status));
        expect(moved >= 0 && moved < static_cast<int>(read.size()) && moved % 2 == 0, "stopped read is short");
        expect(ms < 2000, "stopped read ended at once");
        if (round == 0) std::printf("short %d\nstop_ms %.2f\n", moved, ms);
    }
    std::printf("rounds %d\n", rounds);
    return 0;
}

int unplug(libusb_context* ctx, int unplugMs) {
    const auto started = Clock::now();
    Card card(ctx);
    card.send(wire::kPipeCommand, configurationPacket());
    const Packet params = adParams(8, 8, 1000);
    card.send(wire::kPipeAdControl, params);
    card.send(wire::kPipeAdControl, adRun(params, true));
    std::vector<std::uint8_t> buffer(65536);
    int moved = 0;
    const int r = card.transfer(wire::kPipeSamples, buffer.data(), static_cast<int>(buffer.size()), moved, 20000);
    const double late = msSince(started) - unplugMs;
    expect(r == LIBUSB_ERROR_NO_DEVICE, std::string("read at unplug: ") + libusb_error_name(r));
    std::printf("late_ms %.2f\n", late);
    Packet block{};
    expect(card.transfer(wire::kPipeStatus, block.data(), static_cast<int>(block.size()), moved) ==
               LIBUSB_ERROR_NO_DEVICE,
           "a later request");
    return 0;
}

// The card is unplugged (by SIGUSR1 to the emulator) while a read waits,
// then brought back (SIGUSR2) and found again.
int signalUnplug(libusb_context* ctx) {
    {
        Card card(ctx);
        card.send(wire::kPipeCommand, configurationPacket());
        const Packet params = adParams(8, 8, 1000);
        card.send(wire::kPipeAdControl, params);
        card.send(wire::kPipeAdControl, adRun(params, true));
        WaitingRead read(ctx, card.handle(), 65536);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        expect(!read.finished(), "the read waited");
        const auto unplugged = Clock::now();
        ::kill(::getppid(), SIGUSR1);
        const auto [status, moved] = read.result();
        const double ms = msSince(unplugged);
        expect(status == LIBUSB_TRANSFER_NO_DEVICE, "read at unplug: status " + std::to_string(status));
        std::printf("unplug_ms %.2f\n", ms);
        int n = 0;
        Packet block{};
        expect(card.transfer(wire::kPipeStatus, block.data(), 512, n) == LIBUSB_ERROR_NO_DEVICE, "a later request");
    }
    ::kill(::getppid(), SIGUSR2);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    libusb_device_handle* back = nullptr;
    while (back == nullptr && Clock::now() < deadline) {
        back = libusb_open_device_with_vid_pid(ctx, usb::kDefaultId.vendor, usb::kDefaultId.product);
        if (back == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    expect(back != nullptr, "the card came back");
    libusb_close(back);
    std::puts("back");
    return 0;
}

int replug(libusb_context* ctx) {
    auto address = [&]() -> int {
        libusb_device** devices = nullptr;
        const ssize_t n = libusb_get_device_list(ctx, &devices);
        int found = -1;
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            libusb_get_device_descriptor(devices[i], &d);
            if (d.idVendor == usb::kDefaultId.vendor && d.idProduct == usb::kDefaultId.product)
                found = libusb_get_device_address(devices[i]);
        }
        libusb_free_device_list(devices, 1);
        return found;
    };
    const int before = address();
    expect(before > 0, "card present at first");
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    bool left = false;
    int after = -1;
    while (Clock::now() < deadline) {
        const int now = address();
        if (now < 0) left = true;
        if (left && now > 0) {
            after = now;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    expect(left && after > 0, "card left and came back");
    expect(after != before, "new address");
    Card card(ctx);
    card.send(wire::kPipeCommand, configurationPacket());
    card.status();
    std::printf("addresses %d %d\n", before, after);
    return 0;
}

int orphan() {
    const pid_t pid = ::fork();
    expect(pid >= 0, "fork");
    if (pid == 0) {
        libusb_context* ctx = openContext();
        Card card(ctx);
        card.send(wire::kPipeCommand, configurationPacket());
        const Packet params = adParams(8, 8, 1000);
        card.send(wire::kPipeAdControl, params);
        card.send(wire::kPipeAdControl, adRun(params, true));
        static std::uint8_t buffer[65536];
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(transfer, card.handle(), endpointOf(wire::kPipeSamples), buffer, sizeof buffer,
                                  [](libusb_transfer*) {}, nullptr, 0);
        expect(libusb_submit_transfer(transfer) == 0, "orphan's submit");
        std::_Exit(0);  // with its claim and its read outstanding
    }
    int status = 0;
    expect(::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0, "orphan ran");
    libusb_context* ctx = openContext();
    {
        Card card(ctx);  // the claim of the process that died is gone
        const Packet params = adParams(8, 11, 400000);
        card.send(wire::kPipeAdControl, params);
        card.send(wire::kPipeAdControl, adRun(params, true));
        std::vector<std::uint16_t> words(1024);
        int moved = 0;
        const int r = card.transfer(wire::kPipeSamples, reinterpret_cast<std::uint8_t*>(words.data()),
                                    static_cast<int>(words.size() * 2), moved);
        expect(r == 0 && moved == static_cast<int>(words.size() * 2), "samples after the orphan");
        for (std::size_t i = 0; i < words.size(); ++i)
            expect((words[i] >> 12) == 8 + static_cast<int>(i % 4), "channel order after the orphan");
        card.send(wire::kPipeAdControl, adRun(params, false));
    }
    libusb_exit(ctx);
    std::puts("orphan done");
    return 0;
}

int noAccess(libusb_context* ctx) {
    libusb_device** devices = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &devices);
    int result = 1;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(devices[i], &d);
        if (d.idVendor != usb::kDefaultId.vendor || d.idProduct != usb::kDefaultId.product) continue;
        libusb_device_handle* handle = nullptr;
        const int r = libusb_open(devices[i], &handle);
        if (r == 0) libusb_close(handle);
        std::printf("open %s\n", libusb_error_name(r));
        result = r == LIBUSB_ERROR_ACCESS ? 0 : 1;
    }
    libusb_free_device_list(devices, 1);
    return result;
}

const char* resultName(int r) { return r == 0 ? "OK" : libusb_error_name(r); }

int probe(libusb_context* ctx) {
    Card card(ctx);
    Packet packet = configurationPacket();
    int moved = 0;
    std::printf("config %s\n", resultName(card.transfer(wire::kPipeCommand, packet.data(), 512, moved)));
    std::printf("status %s\n", resultName(card.transfer(wire::kPipeStatus, packet.data(), 512, moved)));
    std::vector<std::uint8_t> samples(std::size_t{17} << 20);
    std::printf("huge_read %s\n", resultName(card.transfer(wire::kPipeSamples, samples.data(),
                                                             static_cast<int>(samples.size()), moved, 100)));
    std::printf("idle_read %s\n", resultName(card.transfer(wire::kPipeSamples, samples.data(), 512, moved, 100)));
    // A second file on the same card: its transfers meet the first one's claim.
    libusb_device_handle* second = nullptr;
    expect(libusb_open(libusb_get_device(card.handle()), &second) == 0, "second open");
    std::printf("second_claim %s\n", resultName(libusb_claim_interface(second, usb::kInterface)));
    std::printf("second_status %s\n",
                resultName(libusb_bulk_transfer(second, endpointOf(wire::kPipeStatus), packet.data(), 512, &moved, 1000)));
    libusb_close(second);
    std::printf("interface %s\n",
                resultName(libusb_set_interface_alt_setting(card.handle(), usb::kInterface,
                                                                   usb::kAlternateSetting)));
    return 0;
}

int bench(libusb_context* ctx) {
    Card card(ctx);
    card.send(wire::kPipeCommand, configurationPacket());
    // One command out and one status block in.
    constexpr int kRoundTrips = 300;
    const auto start = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
        card.send(wire::kPipeCommand, digitalOutputs(static_cast<std::uint16_t>(i)));
        card.status();
    }
    std::printf("round_trip_ms %.3f\n", msSince(start) / kRoundTrips);

    // 64 KiB reads of an unpaced stream (sim --unpaced).
    const Packet params = adParams(8, 11, 400000);
    card.send(wire::kPipeAdControl, params);
    card.send(wire::kPipeAdControl, adRun(params, true));
    std::vector<std::uint8_t> buffer(65536);
    constexpr int kReads = 300;
    const auto streamStart = Clock::now();
    for (int i = 0; i < kReads; ++i) {
        int moved = 0;
        expect(card.transfer(wire::kPipeSamples, buffer.data(), static_cast<int>(buffer.size()), moved) == 0 &&
                   moved == static_cast<int>(buffer.size()),
               "64 KiB read");
    }
    const double seconds = msSince(streamStart) / 1000;
    std::printf("read_mb_per_s %.1f\n", kReads * buffer.size() / seconds / 1e6);
    card.send(wire::kPipeAdControl, adRun(params, false));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        std::fputs("usage: usb_client SCENARIO [ARGS...]\n", stderr);
        return 2;
    }
    const std::string scenario = argv[1];
    const int arg = argc > 2 ? std::atoi(argv[2]) : 0;
    if (scenario == "exit") return arg;
    if (scenario == "orphan") return orphan();
    if (scenario == "sleep") {
        std::puts("sleeping");
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    libusb_context* ctx = openContext();
    int result = 2;
    if (scenario == "list") result = list(ctx);
    else if (scenario == "talk") result = talk(ctx, arg);
    else if (scenario == "concurrent") result = concurrent(ctx, argc > 3 ? std::atoi(argv[3]) : 1);
    else if (scenario == "unplug") result = unplug(ctx, arg);
    else if (scenario == "replug") result = replug(ctx);
    else if (scenario == "signal-unplug") result = signalUnplug(ctx);
    else if (scenario == "no-access") result = noAccess(ctx);
    else if (scenario == "bench") result = bench(ctx);
    else if (scenario == "probe") result = probe(ctx);
    else std::fprintf(stderr, "usb_client: unknown scenario %s\n", scenario.c_str());
    libusb_exit(ctx);
    return result;
}
