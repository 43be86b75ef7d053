// Exported: counters, analog output and digital I/O.
#include "api/export.h"
#include "io/io.h"

namespace io = tqx::io;
using tqx::api::guarded;

TQX_EXPORT int32_t TQX5903_SetDeviceCNT(TQX5903_HANDLE hDevice, int32_t counterMode, int32_t counterValue,
                                        int32_t counterIndex) {
    return guarded(0, [&] { return io::setDeviceCNT(hDevice, counterMode, counterValue, counterIndex); });
}

TQX_EXPORT int32_t TQX5903_GetDeviceCNT(TQX5903_HANDLE hDevice, uint32_t* pCounterValue, int32_t counterIndex) {
    return guarded(0, [&] {
        return pCounterValue == nullptr ? 0 : io::getDeviceCNT(hDevice, *pCounterValue, counterIndex);
    });
}

TQX_EXPORT int32_t TQX5903_WriteDeviceDA(TQX5903_HANDLE hDevice, int32_t daSetupCode, int32_t daValue,
                                         int32_t daChannel) {
    return guarded(0, [&] { return io::writeDeviceDA(hDevice, daSetupCode, daValue, daChannel); });
}

TQX_EXPORT int32_t TQX5903_SetDeviceDO(TQX5903_HANDLE hDevice, const uint8_t* DOFlags) {
    return guarded(0, [&] {
        return DOFlags == nullptr ? 0 : io::setDeviceDO(hDevice, io::DigitalOutFlags(DOFlags, io::kDigitalChannels));
    });
}

TQX_EXPORT int32_t TQX5903_GetDeviceDI(TQX5903_HANDLE hDevice, uint8_t* DIFlags) {
    return guarded(0, [&] {
        return DIFlags == nullptr ? 0 : io::getDeviceDI(hDevice, io::DigitalInFlags(DIFlags, io::kDigitalChannels));
    });
}
