// One virtual card as a USB device.
//
// Locking: `mutex` guards the card model and every list of transfers and
// claims. Commands and status reads complete in the caller's thread (the
// emulator's ioctl thread); sample transfers that cannot complete at once
// wait in `waiting`, in the order they were submitted, for the card's
// thread, which fills them as the stream comes into existence.
#include "sim/usb_card.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "wire/packet_layout.h"

namespace tqx::sim {

namespace usb = wire::usb;

namespace {

constexpr std::uint8_t kEndpointIn = 0x80;

// How often a slow stream is taken into a waiting transfer (as a card's
// packets arrive one by one), and how often closed clients are looked for.
constexpr Nanos kDrainInterval = 5'000'000;

// The most one transfer may move: the kernel's default usbfs memory limit
// (usbfs_memory_mb = 16), beyond which usbfs refuses a transfer with ENOMEM.
constexpr std::size_t kMaxTransferBytes = std::size_t{16} << 20;
constexpr Nanos kSweepInterval = 100'000'000;

Nanos steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Descriptor layouts of the USB 2.0 standard.
constexpr std::uint8_t kDescDevice = 1;
constexpr std::uint8_t kDescConfiguration = 2;
constexpr std::uint8_t kDescString = 3;
constexpr std::uint8_t kDescInterface = 4;
constexpr std::uint8_t kDescEndpoint = 5;
constexpr std::uint8_t kClassVendor = 0xFF;
constexpr std::uint8_t kTransferBulk = 2;
constexpr std::size_t kDeviceDescLength = 18;
constexpr std::size_t kConfigDescLength = 9;
constexpr std::size_t kInterfaceDescLength = 9;
constexpr std::size_t kEndpointDescLength = 7;

// String descriptors: 0 is the language list (US English).
constexpr std::uint8_t kStringManufacturer = 1;
constexpr std::uint8_t kStringProduct = 2;
constexpr std::uint8_t kStringSerial = 3;
constexpr std::uint16_t kLanguageUsEnglish = 0x0409;

// Standard control requests the card answers.
constexpr std::uint8_t kRequestGetStatus = 0x00;
constexpr std::uint8_t kRequestGetDescriptor = 0x06;
constexpr std::uint8_t kRequestGetConfiguration = 0x08;
constexpr std::size_t kSetupLength = 8;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

int pipeOf(std::uint8_t endpoint) {
    for (std::size_t p = 0; p < usb::kPipeEndpoint.size(); ++p)
        if (usb::kPipeEndpoint[p] == endpoint) return static_cast<int>(p);
    return -1;
}

}  // namespace

std::vector<std::uint8_t> usbDescriptors(usb::DeviceId id) {
    std::vector<std::uint8_t> d;
    d.push_back(kDeviceDescLength);
    d.push_back(kDescDevice);
    put16(d, 0x0200);  // USB 2.0
    d.push_back(0);    // class given per interface
    d.push_back(0);
    d.push_back(0);
    d.push_back(64);   // control endpoint packet size
    put16(d, id.vendor);
    put16(d, id.product);
    put16(d, 0x0100);  // device release 1.00
    d.push_back(kStringManufacturer);
    d.push_back(kStringProduct);
    d.push_back(kStringSerial);
    d.push_back(1);    // one configuration

    const auto total = static_cast<std::uint16_t>(kConfigDescLength + kInterfaceDescLength +
                                                  usb::kPipeEndpoint.size() * kEndpointDescLength);
    d.push_back(kConfigDescLength);
    d.push_back(kDescConfiguration);
    put16(d, total);
    d.push_back(1);  // one interface
    d.push_back(usb::kConfiguration);
    d.push_back(0);
    d.push_back(0x80);  // bus powered
    d.push_back(250);   // 500 mA

    d.push_back(kInterfaceDescLength);
    d.push_back(kDescInterface);
    d.push_back(usb::kInterface);
    d.push_back(usb::kAlternateSetting);
    d.push_back(static_cast<std::uint8_t>(usb::kPipeEndpoint.size()));
    d.push_back(kClassVendor);
    d.push_back(0);
    d.push_back(0);
    d.push_back(0);

    for (const std::uint8_t endpoint : usb::kPipeEndpoint) {
        d.push_back(kEndpointDescLength);
        d.push_back(kDescEndpoint);
        d.push_back(endpoint);
        d.push_back(kTransferBulk);
        put16(d, usb::kMaxPacketSize);
        d.push_back(0);
    }
    return d;
}

struct UsbCard::Impl {
    struct Transfer {
        void* client = nullptr;
        std::uint64_t urb = 0;
        std::vector<std::uint8_t> data;  // the sample bytes, buffer-long
        std::size_t delivered = 0;
        std::uint64_t interruptions = 0;  // of the card when submitted
    };
    struct Claim {
        void* client;
        unsigned interface;
    };

    Impl(const CardOptions& o, usb::DeviceId i, bool paced, int fd, UsbClientHooks h)
        : model(o, paced), signalFd(fd), hooks(h), id(i) {}

    std::mutex mutex;
    std::condition_variable wake;  // a sample transfer arrived, a command, quit
    CardModel model;               // guarded by mutex
    bool gone = false;             // guarded by mutex
    bool quit = false;             // guarded by mutex
    std::deque<Transfer> waiting;  // guarded by mutex
    std::deque<std::pair<void*, UsbCompletion>> completed;  // guarded by mutex
    std::vector<Claim> claims;     // guarded by mutex
    Nanos lastTaken = 0;           // guarded by mutex
    static constexpr std::size_t kScratchWords = 32768;
    std::vector<std::uint16_t> scratch;  // guarded by mutex
    const int signalFd;
    bool bytePresent = true;       // guarded by mutex: the FIFO holds its byte
    const UsbClientHooks hooks;
    std::thread pump;

    // ---- Completions ------------------------------------------------------
    // The FIFO holds its byte exactly when nothing waits to be reaped.
    void updateSignal() {
        const bool wanted = completed.empty();
        if (wanted == bytePresent || signalFd < 0) return;
        std::uint8_t byte = 1;
        const ssize_t n = wanted ? ::write(signalFd, &byte, 1) : ::read(signalFd, &byte, 1);
        if (n == 1) bytePresent = wanted;
    }

    void complete(void* client, UsbCompletion&& c) {
        completed.emplace_back(client, std::move(c));
        updateSignal();
    }

    void completeTransfer(Transfer& t, int status) {
        UsbCompletion c;
        c.urb = t.urb;
        c.status = status;
        c.in = true;
        c.actualLength = t.delivered;
        t.data.resize(t.delivered);
        c.data = std::move(t.data);
        complete(t.client, std::move(c));
    }

    // Ends every waiting transfer with `status` (the bytes delivered stay).
    void endWaiting(int status) {
        for (auto& t : waiting) completeTransfer(t, status);
        waiting.clear();
    }

    void endInterrupted() {
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (it->interruptions == model.interruptions()) {
                ++it;
                continue;
            }
            completeTransfer(*it, 0);
            it = waiting.erase(it);
        }
    }

    // ---- Samples ----------------------------------------------------------
    // Up to `wanted` bytes of the stream into the transfer. The model writes
    // whole words to 2-byte aligned memory; after an odd count (a word split
    // between two reads) the bytes go through an aligned scratch buffer.
    std::size_t takeSamples(Transfer& t, std::size_t wanted, Nanos now) {
        if (t.delivered % 2 == 0) return model.readSamples(t.data.data() + t.delivered, wanted, now);
        if (scratch.empty()) scratch.resize(kScratchWords);
        const std::size_t got = model.readSamples(reinterpret_cast<std::uint8_t*>(scratch.data()),
                                                  std::min(wanted, scratch.size() * 2), now);
        std::memcpy(t.data.data() + t.delivered, scratch.data(), got);
        return got;
    }

    // Takes what the stream has into the oldest waiting transfers; completes
    // those that are full or were interrupted. Returns when to look again.
    Nanos serviceWaiting(Nanos now) {
        while (!waiting.empty()) {
            Transfer& t = waiting.front();
            if (model.interruptions() != t.interruptions) {
                // A stop or reset ends the transfers that were waiting then
                // short, with what they got.
                endInterrupted();
                continue;
            }
            const std::size_t wanted = t.data.size() - t.delivered;
            Nanos readyAt = model.readyTime(wanted, now);
            if (readyAt <= now || now >= lastTaken + kDrainInterval) {
                const std::size_t got = takeSamples(t, wanted, now);
                t.delivered += got;
                lastTaken = now;
                if (t.delivered == t.data.size()) {
                    completeTransfer(t, 0);
                    waiting.pop_front();
                    continue;
                }
                // Nothing came after all (a group pause): look again one
                // interval later rather than at once.
                if (got == 0 && readyAt <= now) readyAt = now + kDrainInterval;
            }
            if (readyAt == kNever) return kNever;
            return std::max(std::min(readyAt, lastTaken + kDrainInterval), now);
        }
        return kNever;
    }

    void pumpLoop() {
        std::unique_lock lock(mutex);
        Nanos nextSweep = steadyNow() + kSweepInterval;
        while (!quit) {
            const Nanos now = steadyNow();
            Nanos wakeAt = gone ? kNever : serviceWaiting(now);
            if (now >= nextSweep) {
                dropClosedClients();
                nextSweep = now + kSweepInterval;
            }
            wakeAt = std::min(wakeAt, nextSweep);
            wake.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(wakeAt)));
        }
    }

    // ---- Clients ----------------------------------------------------------
    void retain(void* client) {
        if (hooks.retain != nullptr) hooks.retain(client);
    }
    void release(void* client) {
        if (hooks.release != nullptr) hooks.release(client);
    }

    // The client each entry of the three lists holds a reference of.
    static void* ownerOf(const Transfer& t) { return t.client; }
    static void* ownerOf(const std::pair<void*, UsbCompletion>& c) { return c.first; }
    static void* ownerOf(const Claim& c) { return c.client; }

    template <class List>
    void dropEntries(List& list, void* client) {
        const auto dropped = std::erase_if(list, [client](const auto& entry) { return ownerOf(entry) == client; });
        for (std::size_t k = 0; k < dropped; ++k) release(client);
    }

    void dropClient(void* client) {
        dropEntries(waiting, client);
        dropEntries(completed, client);
        dropEntries(claims, client);
        updateSignal();
    }

    void dropClosedClients() {
        if (hooks.connected == nullptr) return;
        std::vector<void*> closed;
        auto look = [&](void* client) {
            if (std::find(closed.begin(), closed.end(), client) == closed.end() && !hooks.connected(client))
                closed.push_back(client);
        };
        for (const auto& t : waiting) look(ownerOf(t));
        for (const auto& c : completed) look(ownerOf(c));
        for (const auto& c : claims) look(ownerOf(c));
        for (void* client : closed) dropClient(client);
    }

    int claim(void* client, unsigned interface) {
        if (interface != usb::kInterface) return -ENOENT;
        for (const auto& c : claims) {
            if (c.interface != interface || c.client == client) continue;
            // A client that closed its file no longer holds anything.
            if (hooks.connected != nullptr && !hooks.connected(c.client)) {
                dropClosedClients();
                break;
            }
            return -EBUSY;
        }
        for (const auto& c : claims)
            if (c.interface == interface && c.client == client) return 0;
        retain(client);
        claims.push_back({client, interface});
        return 0;
    }

    // ---- Control transfers ------------------------------------------------
    // The standard requests a host asks of any device; everything else
    // stalls. `reply` receives the data stage of an IN request.
    int control(const std::uint8_t* setup, std::vector<std::uint8_t>& reply) {
        const std::uint8_t requestType = setup[0];
        const std::uint8_t request = setup[1];
        const auto value = static_cast<std::uint16_t>(wire::getLe16(setup + 2));
        const auto length = static_cast<std::uint16_t>(wire::getLe16(setup + 6));
        if ((requestType & kEndpointIn) == 0) return -EPIPE;
        if (request == kRequestGetDescriptor && (requestType & 0x60) == 0) {
            const auto type = static_cast<std::uint8_t>(value >> 8);
            const auto index = static_cast<std::uint8_t>(value & 0xFF);
            const std::vector<std::uint8_t> all = usbDescriptors(id);
            if (type == kDescDevice) {
                reply.assign(all.begin(), all.begin() + kDeviceDescLength);
            } else if (type == kDescConfiguration && index == 0) {
                reply.assign(all.begin() + kDeviceDescLength, all.end());
            } else if (type == kDescString && index == 0) {
                reply = {4, kDescString, kLanguageUsEnglish & 0xFF, kLanguageUsEnglish >> 8};
            } else if (type == kDescString && index <= kStringSerial) {
                const std::string text = index == kStringManufacturer ? "Quorvane"
                                         : index == kStringProduct    ? "TQX5903"
                                                                      : "TQX5903-" + std::to_string(model.options().physicalId);
                reply = {static_cast<std::uint8_t>(2 + 2 * text.size()), kDescString};
                for (const char ch : text) put16(reply, static_cast<std::uint8_t>(ch));
            } else {
                return -EPIPE;
            }
        } else if (request == kRequestGetConfiguration) {
            reply = {usb::kConfiguration};
        } else if (request == kRequestGetStatus) {
            reply = {0, 0};
        } else {
            return -EPIPE;
        }
        if (reply.size() > length) reply.resize(length);
        return 0;
    }

    const usb::DeviceId id;
};

UsbCard::UsbCard(const CardOptions& options, usb::DeviceId id, bool paced, int signalFd, UsbClientHooks hooks)
    : impl_(std::make_unique<Impl>(options, id, paced, signalFd, hooks)) {
    impl_->pump = std::thread([this] { impl_->pumpLoop(); });
}

UsbCard::~UsbCard() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->quit = true;
        impl_->wake.notify_all();
    }
    impl_->pump.join();
    std::lock_guard lock(impl_->mutex);
    std::vector<void*> clients;
    for (const auto& t : impl_->waiting) clients.push_back(Impl::ownerOf(t));
    for (const auto& c : impl_->completed) clients.push_back(Impl::ownerOf(c));
    for (const auto& c : impl_->claims) clients.push_back(Impl::ownerOf(c));
    for (void* client : clients) impl_->dropClient(client);
}

int UsbCard::submit(void* client, std::uint64_t urb, std::uint8_t endpoint, const std::uint8_t* bytes,
                    std::size_t length) {
    Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    if (s.gone) return -ENODEV;
    const Nanos now = steadyNow();
    UsbCompletion c;
    c.urb = urb;
    c.in = (endpoint & kEndpointIn) != 0;

    if ((endpoint & 0x7F) == 0) {
        // The control endpoint: the buffer starts with the setup packet.
        if (bytes == nullptr || length < kSetupLength) return -EINVAL;
        std::vector<std::uint8_t> reply;
        c.status = s.control(bytes, reply);
        c.actualLength = std::min(reply.size(), length - kSetupLength);
        reply.resize(c.actualLength);
        c.data = std::move(reply);
        c.in = true;
        s.retain(client);
        s.complete(client, std::move(c));
        return 0;
    }

    const int pipe = pipeOf(endpoint);
    if (pipe < 0) return -ENOENT;
    if (length > kMaxTransferBytes) return -ENOMEM;
    // As usbfs does, a transfer claims the interface for its file when no
    // file has; another file's claim refuses it.
    if (const int claimed = s.claim(client, usb::kInterface); claimed != 0) return claimed;
    if (pipe == wire::kPipeAdControl || pipe == wire::kPipeCommand) {
        // A command the card refuses stalls its transfer.
        const std::uint32_t answer = s.model.write(pipe, bytes, length, now);
        c.status = answer == kAnswerOk ? 0 : -EPIPE;
        c.actualLength = answer == kAnswerOk ? length : 0;
        // A command may start, stop or reshape the stream a transfer waits for.
        s.wake.notify_all();
    } else if (pipe == wire::kPipeStatus) {
        std::array<std::uint8_t, wire::kPacketSize> block{};
        if (s.model.readStatus(block, now) != kAnswerOk) {
            c.status = -EPIPE;
        } else if (length < block.size()) {
            c.status = -EOVERFLOW;  // the card's packet does not fit
        } else {
            c.data.assign(block.begin(), block.end());
            c.actualLength = block.size();
        }
    } else {
        Impl::Transfer t;
        t.client = client;
        t.urb = urb;
        t.interruptions = s.model.interruptions();
        try {
            t.data.resize(length);
        } catch (...) {
            return -ENOMEM;
        }
        // The transfers of a client that closed its file must not take the
        // samples meant for this one.
        if (!s.waiting.empty()) s.dropClosedClients();
        s.retain(client);
        // What the stream holds now goes in at once; the rest comes later.
        if (s.waiting.empty()) s.lastTaken = 0;
        s.waiting.push_back(std::move(t));
        s.serviceWaiting(now);
        s.wake.notify_all();
        return 0;
    }
    s.retain(client);
    s.complete(client, std::move(c));
    return 0;
}

int UsbCard::reap(void* client, UsbCompletion& completion) {
    Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    for (auto it = s.completed.begin(); it != s.completed.end(); ++it) {
        if (it->first != client) continue;
        completion = std::move(it->second);
        s.completed.erase(it);
        s.updateSignal();
        s.release(client);
        return 0;
    }
    return s.gone ? -ENODEV : -EAGAIN;
}

int UsbCard::discard(void* client, std::uint64_t urb) {
    Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    for (auto it = s.waiting.begin(); it != s.waiting.end(); ++it) {
        if (it->client != client || it->urb != urb) continue;
        s.completeTransfer(*it, -ENOENT);
        s.waiting.erase(it);
        s.wake.notify_all();
        return 0;
    }
    return -EINVAL;
}

int UsbCard::claim(void* client, unsigned interface) {
    Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    if (s.gone) return -ENODEV;
    return s.claim(client, interface);
}

int UsbCard::release(void* client, unsigned interface) {
    Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    if (s.gone) return -ENODEV;
    for (auto it = s.claims.begin(); it != s.claims.end(); ++it) {
        if (it->client != client || it->interface != interface) continue;
        s.claims.erase(it);
        s.release(client);
        return 0;
    }
    return -EINVAL;
}

int UsbCard::setInterface(void*, unsigned interface, unsigned alternate) {
    Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    if (s.gone) return -ENODEV;
    if (interface != usb::kInterface || alternate != usb::kAlternateSetting) return -EINVAL;
    return s.model.options().failInterface ? -EPIPE : 0;
}

int UsbCard::reset() {
    Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    if (s.gone) return -ENODEV;
    s.model.reset(steadyNow());
    s.endWaiting(0);
    s.wake.notify_all();
    return 0;
}

void UsbCard::unplug() {
    Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    if (s.gone) return;
    s.gone = true;
    s.model.unplug();
    s.endWaiting(-ESHUTDOWN);
    s.wake.notify_all();
}

bool UsbCard::unplugged() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->gone;
}

}  // namespace tqx::sim
