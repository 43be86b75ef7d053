// The emulated USB bus: virtual cards as USB devices behind umockdev, for a
// program that reaches them through libusb and the kernel's usbfs.
//
//   UsbBusOptions bus;
//   bus.cards.push_back({.card = {.physicalId = 5}});
//   int status = runOnUsbBus(bus, {"build/tqx5903", "list"}, programPreload);
//
// Each card is a high-speed device on bus 1 (port k+1 for card k, addresses
// from 2 on) with the card's USB identity, its sysfs attributes and
// descriptors, and a device node whose usbfs ioctls the card answers (see
// sim/usb_card.h). The program runs with umockdev's preload library and the
// testbed's directory in UMOCKDEV_DIR, so that it sees exactly these devices;
// it is killed when the emulator ends. The emulator itself must run under
// the preload library too (runUnderPreload arranges that). The emulator is
// a program of its own, tqx5903-usb-sim, so that only `sim --usb` loads
// umockdev and glib (sim/usb_sim_command.h).
//
// Thread safety: one call per process, from its main thread; the process
// should end soon after it returns (the emulated devices stay behind
// in the process, without their directory).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wire/usb_identity.h"
#include "sim/card_model.h"

namespace tqx::sim {

struct UsbCardOptions {
    CardOptions card;
    wire::usb::DeviceId id = wire::usb::kDefaultId;  // what the card reports on the bus
    bool noAccess = false;                           // the program cannot open its node
    std::int64_t replugAfterMs = -1;                 // back this long after its unplug; -1 never
};

struct UsbBusOptions {
    std::vector<UsbCardOptions> cards;
    std::vector<wire::usb::DeviceId> foreign;  // devices that are not cards, after the cards
    bool paced = true;
};

// The preload library that puts a program into the testbed.
inline constexpr const char* kUmockdevPreload = "libumockdev-preload.so.0";

// Runs `program` (argv form, program[0] searched on PATH) with the cards on
// the emulated bus; `programPreload` comes before the umockdev preload in
// its LD_PRELOAD. Returns the program's exit status (128 + the signal that
// ended it), or 1 with a message on standard error when the bus cannot be
// made or the program not started. SIGINT and SIGTERM are passed on to the
// program; the testbed directory is removed in every case but SIGKILL.
// SIGUSR1 unplugs the first card that is on the bus, SIGUSR2 brings back the
// first that is not (at a new address), so that the program (whose parent
// the emulator is) can unplug a card at the moment it chooses.
int runOnUsbBus(const UsbBusOptions& options, const std::vector<std::string>& program,
                const std::string& programPreload);

}  // namespace tqx::sim
