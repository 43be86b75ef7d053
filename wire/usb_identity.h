// The card's USB identity: what a USB TQX5903 reports on the bus and how its
// four bulk pipes map to endpoints. Shared by the library's USB transport and
// by the emulated USB card, so both speak of the same device; nothing here
// depends on the rest of the library.
//
// The vendor and product ID are placeholders: 1209:0001 is a test ID of the
// open-hardware vendor ID 0x1209, reserved for private testing and never
// assigned to a product that is sold or distributed, so it cannot be mistaken
// for another maker's device. Cards that report other IDs are added by users
// in a small ID file (see the README's section on USB cards).
#pragma once

#include <array>
#include <cstdint>

namespace tqx::wire::usb {

struct DeviceId {
    std::uint16_t vendor;
    std::uint16_t product;
    friend bool operator==(const DeviceId&, const DeviceId&) = default;
};

inline constexpr DeviceId kDefaultId{0x1209, 0x0001};

// The configuration, interface and alternate setting the card is used in.
inline constexpr std::uint8_t kConfiguration = 1;
inline constexpr std::uint8_t kInterface = 0;
inline constexpr std::uint8_t kAlternateSetting = 0;

// Endpoint address of each pipe, by pipe number: pipes 0 and 1 are OUT,
// pipes 2 and 3 IN (bit 7 set).
inline constexpr std::array<std::uint8_t, 4> kPipeEndpoint = {0x01, 0x02, 0x86, 0x88};

// High-speed bulk endpoints carry 512-byte packets.
inline constexpr std::uint16_t kMaxPacketSize = 512;

}  // namespace tqx::wire::usb
