// The driver transport of USB cards: libusb-1.0 over the kernel's usbfs
// plays the part of the card's kernel driver in user space. The present
// interfaces are the USB devices whose vendor and product ID belong to a card
// (the identity table and the users' ID files, see usb_ids.h), ordered by bus
// and port; an interface's path is its device node, /dev/bus/usb/BBB/DDD.
//
//   UsbTransport transport;
//   transport.enumerate(cardClass, paths);       // the cards on the bus now
//   auto card = transport.open(paths[0]);        // opens, claims interface 0
//   card->control(kRequestBulkRead, pipe, 4, buffer, length, &count);
//   card->close();
//
// What the eight requests do here:
//   kRequestBulkRead / kRequestBulkWrite  one bulk transfer on the pipe's endpoint
//       (pipes 0 and 1 OUT, 2 and 3 IN), straight into or out of the caller's
//       buffer; a pipe outside 0-3, or a read on an OUT pipe or a write on an
//       IN pipe, fails with 87. A stalled endpoint (31) is cleared again, so
//       the next request on it goes through.
//   kRequestSetInterface  selects the card's interface in its alternate setting
//       (the card has one of each; the 2-byte value is not interpreted, as
//       the virtual card does not interpret it either).
//   kRequestReset          resets the device on the bus.
//   kRequestDeviceCount   the number of USB cards present now; kRequestCurrentId
//       this card's position among them, both written into the input word.
//   kRequestCreateLowFile / kRequestCloseLowFile  succeed and do nothing: there is
//       no file below this driver.
//
// Bounds: a command or a status read fails with 121 after kAnswerTimeout. A
// sample read (pipe 2) waits as long as samples keep arriving: it fails with
// 121 only when no byte came for kReadSilenceTimeout, so a large read at a
// slow rate takes the time it needs. The card itself ends a read after
// 1000 ms without samples.
//
// Threads: libusb is initialised at the first enumeration that asks for the
// card's class, not before; its initialisation starts libusb's hot-plug
// monitor thread, the only thread that the library starts of its own (none
// before that first enumeration). When libusb cannot be initialised (no
// usbfs on this machine), the transport lists no cards and tries again at
// the next enumeration. Enumerate and open may run on any thread at any time.
// On one connection any number of requests may be outstanding on different
// threads: each is a synchronous libusb transfer of its own, and whichever
// thread waits handles the completions of all of them, so a read waiting on
// pipe 2 never holds up a write on pipe 0 or a status read on pipe 3. Two
// opens of the same card in one process share one claim of its interface.
//
// When the card leaves the bus, outstanding requests fail at once with 1167,
// and so does every later request on that connection; closing it still
// succeeds.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "transport/driver.h"

namespace tqx::platform {

// Maps a libusb error (a negative LIBUSB_ERROR_* value) to the matching
// Windows code: the one place where this happens.
std::uint32_t fromLibusbError(int libusbError) noexcept;

class UsbTransport final : public DriverTransport {
public:
    UsbTransport();
    ~UsbTransport() override;  // ends libusb (and its thread) if it was started

    // Lists the card's USB devices for kCardInterfaceClass; any other class
    // has no interfaces here.
    bool enumerate(const Guid& interfaceClass, std::vector<std::string>& paths) override;

    // Opens a listed device node and claims the card's interface. Null with
    // 5 (no permission on the device node), 170 (another program holds the
    // card), 1167 (it is gone) or another code as the last-error value.
    std::unique_ptr<DriverConnection> open(const std::string& path) override;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace tqx::platform
