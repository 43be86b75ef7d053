// The microsecond wait: a busy loop on the high-resolution counter. It never
// gives up the processor, so that short waits end within one reading of the
// requested time.
#include "device/device.h"
#include "host/host.h"
#include "platform/system.h"

namespace tqx::host {

void busyWaitUs(double microseconds, const Counter& counter) noexcept {
    const std::int64_t frequency = counter.frequency();
    if (frequency <= 0) {
        // No counter to measure with. The tick count wraps at 2^32 ms, so
        // its elapsed count is taken modulo 2^32.
        const std::uint32_t start = platform::tickCountMs();
        for (;;) {
            const std::uint32_t elapsedMs = platform::tickCountMs() - start;
            if (static_cast<double>(elapsedMs) * 1000.0 > microseconds) return;
        }
    }
    const std::int64_t start = counter.value();
    for (;;) {
        const std::int64_t now = counter.value();
        const double elapsed =
            static_cast<double>(now - start) / static_cast<double>(frequency) * 1000000.0;
        if (elapsed > microseconds) return;
    }
}

std::int32_t delayTimeUs(Handle device, std::int32_t microseconds) noexcept {
    if (!device::isValidDeviceHandle(device)) return 0;
    busyWaitUs(static_cast<double>(microseconds), {platform::counterFrequency, platform::counterValue});
    return 1;
}

}  // namespace tqx::host
