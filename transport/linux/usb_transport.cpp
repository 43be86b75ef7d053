// The driver client of USB cards: libusb transfers on the card's four bulk
// endpoints, each request submitted on its own transfer and waited for by
// its own thread.
#include "transport/linux/usb_transport.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "wire/packet_layout.h"
#include "wire/usb_identity.h"
#include "platform/errors.h"
#include "transport/idle_pool.h"
#include "transport/linux/socket_transport.h"
#include "transport/linux/usb_ids.h"
#include "platform/system.h"

namespace tqx::platform {

namespace usb = wire::usb;

std::uint32_t fromLibusbError(int e) noexcept {
    switch (e) {
        case LIBUSB_SUCCESS: return kErrorSuccess;
        case LIBUSB_ERROR_IO: return kErrorIoDevice;
        case LIBUSB_ERROR_INVALID_PARAM: return kErrorInvalidParameter;
        case LIBUSB_ERROR_ACCESS: return kErrorAccessDenied;
        case LIBUSB_ERROR_NO_DEVICE: return kErrorDeviceNotConnected;
        case LIBUSB_ERROR_NOT_FOUND: return kErrorNotFound;
        case LIBUSB_ERROR_BUSY: return kErrorBusy;
        case LIBUSB_ERROR_TIMEOUT: return kErrorSemTimeout;
        case LIBUSB_ERROR_OVERFLOW: return kErrorInsufficientBuffer;
        case LIBUSB_ERROR_PIPE: return kErrorGenFailure;
        case LIBUSB_ERROR_INTERRUPTED: return kErrorOperationAborted;
        case LIBUSB_ERROR_NO_MEM: return kErrorNotEnoughMemory;
        case LIBUSB_ERROR_NOT_SUPPORTED: return kErrorNotSupported;
        default: return kErrorGenFailure;
    }
}

namespace {

// How a finished transfer ended, in libusb's error terms, so that one
// mapping above covers both: a transfer ended by a stop or a cancel is the
// one case without a libusb error of its own (995).
std::uint32_t fromTransferStatus(libusb_transfer_status status) noexcept {
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED: return kErrorSuccess;
        case LIBUSB_TRANSFER_TIMED_OUT: return fromLibusbError(LIBUSB_ERROR_TIMEOUT);
        case LIBUSB_TRANSFER_STALL: return fromLibusbError(LIBUSB_ERROR_PIPE);
        case LIBUSB_TRANSFER_NO_DEVICE: return fromLibusbError(LIBUSB_ERROR_NO_DEVICE);
        case LIBUSB_TRANSFER_OVERFLOW: return fromLibusbError(LIBUSB_ERROR_OVERFLOW);
        case LIBUSB_TRANSFER_CANCELLED: return kErrorOperationAborted;
        case LIBUSB_TRANSFER_ERROR:
        default: return fromLibusbError(LIBUSB_ERROR_IO);
    }
}

bool fail(std::uint32_t error) noexcept {
    setLastError(error);
    return false;
}

constexpr unsigned kAnswerTimeoutMs = static_cast<unsigned>(kAnswerTimeout.count());
constexpr unsigned kReadSilenceTimeoutMs = static_cast<unsigned>(kReadSilenceTimeout.count());
// Idle transfers a card keeps for its next requests: with this many or fewer
// requests outstanding at once, a request allocates nothing.
constexpr std::size_t kIdleTransfers = 16;
// The largest transfer submitted at once. The kernel refuses a transfer
// whose buffers exceed what usbfs may pin (16 MiB by default, for all of a
// process's transfers together), so a larger request goes out as
// consecutive transfers of this size, each straight into the caller's
// buffer after the last.
constexpr std::uint32_t kMaxTransferBytes = 4u << 20;
constexpr int kMaxPortDepth = 8;

// One card on the bus, as enumeration sees it.
struct BusCard {
    libusb_device* device;
    std::uint8_t bus, address;
    std::uint8_t ports[kMaxPortDepth];
    int portCount;
    // Bus, then the port path hop by hop (a shorter path that is the start
    // of a longer one comes first), then the address.
    bool operator<(const BusCard& o) const {
        if (bus != o.bus) return bus < o.bus;
        for (int i = 0; i < portCount && i < o.portCount; ++i)
            if (ports[i] != o.ports[i]) return ports[i] < o.ports[i];
        if (portCount != o.portCount) return portCount < o.portCount;
        return address < o.address;
    }
};

// The cards present now, in logical order (bus, then port path): a card keeps
// its place as long as it stays in the same socket. Holds libusb's list, and
// with it a reference on every device, while it lives.
class BusCards {
public:
    explicit BusCards(libusb_context* ctx) {
        const ssize_t n = libusb_get_device_list(ctx, &list_);
        if (n < 0) {
            error_ = fromLibusbError(static_cast<int>(n));
            list_ = nullptr;
            return;
        }
        const auto ids = usbids::cardIds(userConfigDirectory());
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device* device = list_[i];
            libusb_device_descriptor descriptor{};
            if (libusb_get_device_descriptor(device, &descriptor) != 0) continue;
            if (!usbids::isCard(ids, descriptor.idVendor, descriptor.idProduct)) continue;
            BusCard card{device, libusb_get_bus_number(device), libusb_get_device_address(device), {}, 0};
            card.portCount = std::max(0, libusb_get_port_numbers(device, card.ports, kMaxPortDepth));
            cards_.push_back(card);
        }
        std::sort(cards_.begin(), cards_.end());
    }
    ~BusCards() {
        if (list_ != nullptr) libusb_free_device_list(list_, 1);
    }
    BusCards(const BusCards&) = delete;
    BusCards& operator=(const BusCards&) = delete;

    bool ok() const { return list_ != nullptr; }
    std::uint32_t error() const { return error_; }
    const std::vector<BusCard>& cards() const { return cards_; }

private:
    libusb_device** list_ = nullptr;
    std::uint32_t error_ = 0;
    std::vector<BusCard> cards_;
};

std::string nodePath(std::uint8_t bus, std::uint8_t address) {
    char path[32];
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", unsigned{bus}, unsigned{address});
    return path;
}

bool parseNodePath(const std::string& path, std::uint8_t& bus, std::uint8_t& address) {
    unsigned b = 0, a = 0;
    char rest = 0;
    if (std::sscanf(path.c_str(), "/dev/bus/usb/%3u/%3u%c", &b, &a, &rest) != 2 || b > 255 || a > 255)
        return false;
    bus = static_cast<std::uint8_t>(b);
    address = static_cast<std::uint8_t>(a);
    return nodePath(bus, address) == path;
}

// libusb's context, ended when the transport and every card opened through
// it are gone. At unload the transport may be destroyed before the devices
// still open are released, so each open card keeps the context too.
struct UsbContext {
    UsbContext() = default;
    UsbContext(const UsbContext&) = delete;
    UsbContext& operator=(const UsbContext&) = delete;
    ~UsbContext() {
        if (ctx != nullptr) libusb_exit(ctx);
    }
    libusb_context* ctx = nullptr;
};

// One open card, shared by every connection of this process to it (a second
// open of the same card must not claim its interface again).
class OpenCard {
public:
    OpenCard(std::shared_ptr<UsbContext> context, libusb_device_handle* handle)
        : owner_(std::move(context)), ctx_(owner_->ctx), handle_(handle) {}
    ~OpenCard() {
        idle_.close([](libusb_transfer* t) { libusb_free_transfer(t); });
        libusb_release_interface(handle_, usb::kInterface);
        libusb_close(handle_);
    }
    OpenCard(const OpenCard&) = delete;
    OpenCard& operator=(const OpenCard&) = delete;

    libusb_context* context() const { return ctx_; }
    libusb_device_handle* handle() const { return handle_; }
    libusb_device* device() const { return libusb_get_device(handle_); }

    bool gone() const noexcept { return gone_.load(std::memory_order_acquire); }
    void markGone() noexcept { gone_.store(true, std::memory_order_release); }

    // A failed libusb call: 1167 from now on when the card is gone.
    bool failWith(int libusbError) noexcept {
        if (libusbError == LIBUSB_ERROR_NO_DEVICE) markGone();
        return fail(fromLibusbError(libusbError));
    }

    // One bulk transfer of `length` bytes on `endpoint`, straight into or
    // out of `data`. `silenceMs` bounds each wait for the card; for a sample
    // read (`untilSilent`) only a wait in which no byte arrives ends it.
    bool transfer(std::uint8_t endpoint, std::uint8_t* data, std::uint32_t length, bool untilSilent,
                  std::uint32_t* bytesReturned) noexcept;

private:
    libusb_transfer* borrowTransfer() noexcept;
    void giveBack(libusb_transfer* t) noexcept;
    // Submits `t` and waits until it has finished. Its status then tells how.
    int submitAndWait(libusb_transfer* t) noexcept;

    const std::shared_ptr<UsbContext> owner_;  // first: outlives the handle below
    libusb_context* const ctx_;
    libusb_device_handle* const handle_;
    std::atomic<bool> gone_{false};
    IdlePool<libusb_transfer*, kIdleTransfers> idle_;
};

libusb_transfer* OpenCard::borrowTransfer() noexcept {
    libusb_transfer* t = nullptr;
    return idle_.take(t) ? t : libusb_alloc_transfer(0);
}

void OpenCard::giveBack(libusb_transfer* t) noexcept {
    if (!idle_.keep(t)) libusb_free_transfer(t);
}

// The flag that libusb watches for a waiting thread (it reads it under its
// own lock); the thread that completes the transfer sets it, so it is
// written and read atomically.
void onTransferDone(libusb_transfer* t) {
    std::atomic_ref<int>(*static_cast<int*>(t->user_data)).store(1, std::memory_order_release);
}

int OpenCard::submitAndWait(libusb_transfer* t) noexcept {
    alignas(std::atomic_ref<int>::required_alignment) int completed = 0;
    t->user_data = &completed;
    t->callback = onTransferDone;
    const int submitted = libusb_submit_transfer(t);
    if (submitted != 0) return submitted;
    // Whichever waiting thread holds libusb's event lock completes the
    // transfers of all of them; the others sleep until theirs is done.
    while (std::atomic_ref<int>(completed).load(std::memory_order_acquire) == 0) {
        const int r = libusb_handle_events_completed(ctx_, &completed);
        if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED) libusb_cancel_transfer(t);
    }
    return 0;
}

bool OpenCard::transfer(std::uint8_t endpoint, std::uint8_t* data, std::uint32_t length, bool untilSilent,
                        std::uint32_t* bytesReturned) noexcept {
    libusb_transfer* t = borrowTransfer();
    if (t == nullptr) return fail(kErrorNotEnoughMemory);
    std::uint32_t done = 0;
    std::uint32_t error = kErrorSuccess;
    bool stalled = false;
    for (;;) {
        const std::uint32_t piece = std::min(length - done, kMaxTransferBytes);
        libusb_fill_bulk_transfer(t, handle_, endpoint, data + done, static_cast<int>(piece), nullptr, nullptr,
                                  untilSilent ? kReadSilenceTimeoutMs : kAnswerTimeoutMs);
        const int submitted = submitAndWait(t);
        if (submitted != 0) {
            if (submitted == LIBUSB_ERROR_NO_DEVICE) markGone();
            error = fromLibusbError(submitted);
            break;
        }
        done += static_cast<std::uint32_t>(std::max(0, t->actual_length));
        // Samples still arrive: the read goes on for the rest of the buffer.
        if (untilSilent && t->status == LIBUSB_TRANSFER_TIMED_OUT && t->actual_length > 0 && done < length)
            continue;
        // A piece of a large transfer came whole: the next one follows.
        if (t->status == LIBUSB_TRANSFER_COMPLETED && static_cast<std::uint32_t>(t->actual_length) == piece &&
            done < length)
            continue;
        error = fromTransferStatus(t->status);
        stalled = t->status == LIBUSB_TRANSFER_STALL;
        break;
    }
    giveBack(t);
    *bytesReturned = done;
    if (error == kErrorSuccess) return true;
    if (error == kErrorDeviceNotConnected) markGone();
    // The card refused the transfer and halted the endpoint; clear it, so
    // that the next request on this pipe reaches the card again.
    if (stalled) libusb_clear_halt(handle_, endpoint);
    return fail(error);
}

class UsbConnection final : public DriverConnection {
public:
    explicit UsbConnection(std::shared_ptr<OpenCard> card) : card_(std::move(card)) {}
    ~UsbConnection() override { close(); }

    bool control(std::uint32_t code, void* in, std::uint32_t inLength, void* out, std::uint32_t outLength,
                 std::uint32_t* bytesReturned) noexcept override;
    bool close() noexcept override {
        closed_.store(true, std::memory_order_release);
        card_.reset();
        return true;
    }

private:
    bool bulk(const wire::BulkTarget& target, void* out, std::uint32_t outLength,
              std::uint32_t* bytesReturned) noexcept;
    bool answerWord(bool count, void* in, std::uint32_t inLength, std::uint32_t* bytesReturned) noexcept;

    std::shared_ptr<OpenCard> card_;
    std::atomic<bool> closed_{false};
};

}  // namespace

struct UsbTransport::State {
    // libusb's context, made at the first enumeration of the card's class.
    std::mutex mutex;
    std::atomic<libusb_context*> context{nullptr};
    std::shared_ptr<UsbContext> owner;  // guarded by mutex; holds `context`
    // The cards open in this process, so that opening one again shares it.
    std::map<libusb_device*, std::weak_ptr<OpenCard>> open;  // guarded by mutex

    libusb_context* started() {
        if (libusb_context* ctx = context.load(std::memory_order_acquire)) return ctx;
        std::lock_guard lock(mutex);
        libusb_context* ctx = context.load(std::memory_order_relaxed);
        if (ctx == nullptr && libusb_init(&ctx) == 0) {
            try {
                owner = std::make_shared<UsbContext>();
                owner->ctx = ctx;
            } catch (...) {
                libusb_exit(ctx);
                return nullptr;
            }
            context.store(ctx, std::memory_order_release);
        }
        return context.load(std::memory_order_relaxed);
    }

    // A connection to `device`, opening and claiming it unless this process
    // has it open already. Null with the last-error value set on failure.
    std::unique_ptr<DriverConnection> openCard(libusb_device* device);
};

namespace {

bool UsbConnection::bulk(const wire::BulkTarget& target, void* out, std::uint32_t outLength,
                         std::uint32_t* bytesReturned) noexcept {
    if (!target.bulk || target.pipe >= usb::kPipeEndpoint.size()) return fail(kErrorInvalidParameter);
    const std::uint8_t endpoint = usb::kPipeEndpoint[target.pipe];
    const bool read = target.toHost;
    const bool inEndpoint = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
    if (read != inEndpoint) return fail(kErrorInvalidParameter);
    if (card_->gone()) return fail(kErrorDeviceNotConnected);
    // A read of nothing is complete at once.
    if (read && outLength == 0) return true;
    if (outLength > static_cast<std::uint32_t>(INT32_MAX)) return fail(kErrorInvalidParameter);
    return card_->transfer(endpoint, static_cast<std::uint8_t*>(out), outLength, target.samples(), bytesReturned);
}

// The number of cards present, or this card's position among them, written
// into the request's input word.
bool UsbConnection::answerWord(bool count, void* in, std::uint32_t inLength, std::uint32_t* bytesReturned) noexcept {
    if (in == nullptr || inLength < 4) return fail(kErrorInvalidParameter);
    if (card_->gone()) return fail(kErrorDeviceNotConnected);
    std::uint32_t value = 0;
    try {
        const BusCards present(card_->context());
        if (!present.ok()) return fail(present.error());
        const auto& cards = present.cards();
        if (count) {
            value = static_cast<std::uint32_t>(cards.size());
        } else {
            const auto at = std::find_if(cards.begin(), cards.end(),
                                         [&](const BusCard& c) { return c.device == card_->device(); });
            if (at == cards.end()) {
                card_->markGone();
                return fail(kErrorDeviceNotConnected);
            }
            value = static_cast<std::uint32_t>(at - cards.begin());
        }
    } catch (...) {
        return fail(kErrorNotEnoughMemory);
    }
    auto* word = static_cast<std::uint8_t*>(in);
    wire::putLe32(word, value);
    *bytesReturned = 4;
    return true;
}

bool UsbConnection::control(std::uint32_t code, void* in, std::uint32_t inLength, void* out,
                            std::uint32_t outLength, std::uint32_t* bytesReturned) noexcept {
    std::uint32_t ownCount = 0;
    if (bytesReturned == nullptr) bytesReturned = &ownCount;
    *bytesReturned = 0;
    if (closed_.load(std::memory_order_acquire)) return fail(kErrorInvalidHandle);
    if ((in == nullptr && inLength != 0) || (out == nullptr && outLength != 0)) return fail(kErrorNoAccess);
    switch (code) {
        case wire::kRequestBulkRead:
        case wire::kRequestBulkWrite:
            return bulk(wire::bulkTarget(code, in, inLength), out, outLength, bytesReturned);
        case wire::kRequestCurrentId: return answerWord(false, in, inLength, bytesReturned);
        case wire::kRequestDeviceCount: return answerWord(true, in, inLength, bytesReturned);
        case wire::kRequestSetInterface: {
            if (in == nullptr || inLength < 2) return fail(kErrorInvalidParameter);
            if (card_->gone()) return fail(kErrorDeviceNotConnected);
            // The value is the Windows driver's own business; the card has
            // one interface with one alternate setting, and that is selected.
            const int r = libusb_set_interface_alt_setting(card_->handle(), usb::kInterface, usb::kAlternateSetting);
            return r == 0 || card_->failWith(r);
        }
        case wire::kRequestReset: {
            if (card_->gone()) return fail(kErrorDeviceNotConnected);
            const int r = libusb_reset_device(card_->handle());
            // A card that came back as another device is not this card.
            return r == 0 || card_->failWith(r == LIBUSB_ERROR_NOT_FOUND ? LIBUSB_ERROR_NO_DEVICE : r);
        }
        case wire::kRequestCreateLowFile:
        case wire::kRequestCloseLowFile:
            // There is no file below this driver: nothing to create or close.
            return !card_->gone() || fail(kErrorDeviceNotConnected);
        default: return fail(kErrorInvalidFunction);
    }
}

}  // namespace

UsbTransport::UsbTransport() : state_(std::make_unique<State>()) {}

// The context ends here, or with the last card still open.
UsbTransport::~UsbTransport() = default;

bool UsbTransport::enumerate(const Guid& interfaceClass, std::vector<std::string>& paths) {
    paths.clear();
    if (!(interfaceClass == kCardInterfaceClass)) return true;
    libusb_context* ctx = state_->started();
    // No usbfs here (or libusb cannot start): no USB cards.
    if (ctx == nullptr) return true;
    const BusCards present(ctx);
    if (!present.ok()) return true;
    for (const auto& card : present.cards()) paths.push_back(nodePath(card.bus, card.address));
    return true;
}

std::unique_ptr<DriverConnection> UsbTransport::open(const std::string& path) {
    std::uint8_t bus = 0, address = 0;
    libusb_context* ctx = state_->context.load(std::memory_order_acquire);
    if (ctx == nullptr || !parseNodePath(path, bus, address)) {
        setLastError(kErrorFileNotFound);
        return nullptr;
    }
    const BusCards present(ctx);
    if (!present.ok()) {
        setLastError(present.error());
        return nullptr;
    }
    const auto& cards = present.cards();
    const auto at = std::find_if(cards.begin(), cards.end(),
                                 [&](const BusCard& c) { return c.bus == bus && c.address == address; });
    if (at == cards.end()) {
        // Listed a moment ago, gone now: the card was unplugged.
        setLastError(kErrorDeviceNotConnected);
        return nullptr;
    }

    try {
        return state_->openCard(at->device);
    } catch (...) {
        setLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
}

std::unique_ptr<DriverConnection> UsbTransport::State::openCard(libusb_device* device) {
    std::lock_guard lock(mutex);
    std::erase_if(open, [](const auto& entry) { return entry.second.expired(); });
    std::shared_ptr<OpenCard> card;
    if (const auto known = open.find(device); known != open.end()) card = known->second.lock();
    if (!card) {
        libusb_device_handle* handle = nullptr;
        if (const int r = libusb_open(device, &handle); r != 0) {
            setLastError(fromLibusbError(r));
            return nullptr;
        }
        // A kernel driver that took the interface lets go of it while the
        // card is open here.
        libusb_set_auto_detach_kernel_driver(handle, 1);
        if (const int r = libusb_claim_interface(handle, usb::kInterface); r != 0) {
            libusb_close(handle);
            setLastError(fromLibusbError(r));
            return nullptr;
        }
        try {
            card = std::make_shared<OpenCard>(owner, handle);
        } catch (...) {
            libusb_release_interface(handle, usb::kInterface);
            libusb_close(handle);
            throw;
        }
        open[device] = card;
    }
    return std::make_unique<UsbConnection>(std::move(card));
}

}  // namespace tqx::platform
