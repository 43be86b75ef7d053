// One virtual card as a USB device: the card model behind the usbfs view of
// its four bulk endpoints. Bulk OUT transfers on pipes 0 and 1 are commands,
// bulk IN transfers on pipe 3 return the status block, and bulk IN transfers
// on pipe 2 fill with the sample stream as it comes into existence.
//
//   UsbCard card(options, wire::usb::kDefaultId, /*paced=*/true, signalFd, hooks);
//   card.submit(client, urbAddress, endpoint, bytes, length);   // SUBMITURB
//   card.reap(client, completion);                              // REAPURBNDELAY
//
// A transfer completes as usbfs completes an URB: status 0 with every byte
// (or fewer: a stop or reset of the card ends a waiting sample transfer with
// the bytes delivered so far, as a short packet does), -EPIPE when the card
// refuses a command or its status (an endpoint stall), -ENOENT when the host
// discards it, -ESHUTDOWN when the card leaves the bus. Nothing times out
// here: like a real card, the card simply sends nothing while it has no
// samples, and the host decides how long to wait.
//
// Clients are the open device files of the host (opaque pointers here). A
// client holds a reference through `hooks.retain` for as long as the card
// keeps a transfer or a claim of it; a client whose file was closed
// (`hooks.connected` false) is dropped with all it had, so that its
// transfers do not take samples meant for the next one.
//
// The signal descriptor is the device node as the host polls it: a FIFO of
// one page that holds one byte exactly when nothing is waiting to be reaped.
// A full FIFO is not writable, so the host's poll for POLLOUT sleeps until a
// transfer completes.
//
// Thread safety: every member function may be called from any thread; one
// mutex guards the card. A thread of the card's own completes the waiting
// sample transfers and drops closed clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "wire/usb_identity.h"
#include "sim/card_model.h"

namespace tqx::sim {

// The device descriptor followed by the whole configuration descriptor, as
// the device sends them and as sysfs shows them in `descriptors`.
std::vector<std::uint8_t> usbDescriptors(wire::usb::DeviceId id);

struct UsbClientHooks {
    void (*retain)(void* client) = nullptr;
    void (*release)(void* client) = nullptr;
    bool (*connected)(void* client) = nullptr;
};

// A completed transfer, ready to be handed back to the host.
struct UsbCompletion {
    std::uint64_t urb = 0;           // the host's address of its URB
    int status = 0;                  // 0 or a negative errno, as usbfs reports it
    std::size_t actualLength = 0;
    bool in = false;
    std::vector<std::uint8_t> data;  // IN: the bytes received (actualLength of them)
};

class UsbCard {
public:
    // `id` is what the card reports in its device descriptor.
    UsbCard(const CardOptions& options, wire::usb::DeviceId id, bool paced, int signalFd, UsbClientHooks hooks);
    ~UsbCard();  // drops every client
    UsbCard(const UsbCard&) = delete;
    UsbCard& operator=(const UsbCard&) = delete;

    // A bulk transfer on an endpoint of the card. For OUT endpoints `bytes`
    // holds the `length` bytes to send. 0 when submitted (it then completes
    // and waits to be reaped), else a negative errno: -ENOENT for an
    // endpoint the card does not have, -ENOMEM for more than 16 MiB (the
    // kernel's default usbfs limit), -ENODEV once the card has gone.
    int submit(void* client, std::uint64_t urb, std::uint8_t endpoint, const std::uint8_t* bytes, std::size_t length);

    // The oldest completed transfer of the client: 0, or -EAGAIN when none
    // is ready, -ENODEV when none is left and the card has gone.
    int reap(void* client, UsbCompletion& completion);

    // Ends a transfer still in progress with -ENOENT: 0, or -EINVAL when the
    // client has no such transfer in progress.
    int discard(void* client, std::uint64_t urb);

    // Interface claims: -EBUSY when another client holds it; -ENOENT for an
    // interface the card does not have. A bulk transfer claims the interface
    // for its client when nobody has (and fails with -EBUSY when another
    // client has), as usbfs does.
    int claim(void* client, unsigned interface);
    int release(void* client, unsigned interface);
    // The alternate setting of the interface: 0, -EINVAL for one the card
    // does not have, -EPIPE when the card refuses (fail-interface).
    int setInterface(void* client, unsigned interface, unsigned alternate);

    // A port reset: the card model is reset and waiting sample transfers end
    // short. -ENODEV once the card has gone.
    int reset();

    // The card leaves the bus: transfers in progress end with -ESHUTDOWN
    // and every later request fails with -ENODEV.
    void unplug();
    bool unplugged() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tqx::sim
