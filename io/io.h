// Digital I/O, counters and analog output: thin, stateless translations
// between the caller's arguments and one command packet on pipe 1 (two for
// an analog-output value) or one status-block read on pipe 3.
//
// Interface
//   setDeviceCNT(h, mode, value, index)   load counter 0, 1 or 2
//   getDeviceCNT(h, value, index)         read counter 0, 1 or 2 from a fresh status block
//   writeDeviceDA(h, setup, value, ch)    setup packet, then value packet, of an analog output
//   setDeviceDO(h, flags)                 the 16 digital outputs from bit 0 of each flag
//   getDeviceDI(h, flags)                 the 16 digital inputs, 0 or 1 each
// Each returns 1 on success and 0 on failure. Nothing is remembered between
// calls: every query reads the card again.
//
// Thread safety: every function may run on any thread, also at the same time
// on one handle (for example while a reader waits in an analog-input read);
// no lock is taken. The two packets of one analog-output write are not atomic
// with respect to other threads' commands on the same handle.
#pragma once

#include <cstdint>
#include <span>

#include "device/device.h"

namespace tqx::io {

inline constexpr std::size_t kDigitalChannels = 16;
inline constexpr std::int32_t kCounters = 3;
// One byte per digital channel, element k for channel k.
using DigitalOutFlags = std::span<const std::uint8_t, kDigitalChannels>;
using DigitalInFlags = std::span<std::uint8_t, kDigitalChannels>;

// An index other than 0-2 sends nothing and returns 0; an invalid handle
// returns 0 without logging; a failed write is logged.
std::int32_t setDeviceCNT(device::Handle h, std::int32_t counterMode, std::int32_t counterValue,
                          std::int32_t counterIndex) noexcept;
// An index other than 0-2 reads the status block, stores nothing and returns 0.
// Nothing is logged; *counterValue is written only on success.
std::int32_t getDeviceCNT(device::Handle h, std::uint32_t& counterValue, std::int32_t counterIndex) noexcept;
// An invalid handle returns 0 without logging; a failed packet is logged and
// a failed setup packet leaves the value unsent.
std::int32_t writeDeviceDA(device::Handle h, std::int32_t daSetupCode, std::int32_t daValue,
                           std::int32_t daChannel) noexcept;
// The write rejects an invalid handle, and that is logged like any failed write.
std::int32_t setDeviceDO(device::Handle h, DigitalOutFlags flags) noexcept;
// Nothing is logged; the flags are written only on success.
std::int32_t getDeviceDI(device::Handle h, DigitalInFlags flags) noexcept;

}  // namespace tqx::io
