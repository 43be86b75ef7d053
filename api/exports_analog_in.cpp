// Exported: analog-input acquisition and the trigger level.
#include "analog_in/analog_in.h"
#include "api/export.h"

namespace ain = tqx::analog_in;
using tqx::api::guarded;

TQX_EXPORT int32_t TQX5903_InitDeviceAD(TQX5903_HANDLE hDevice, const ADPara* pPara) {
    return guarded(0, [&] { return pPara == nullptr ? 0 : ain::initDeviceAD(hDevice, ain::toAdParams(*pPara)); });
}

TQX_EXPORT int32_t TQX5903_ReadDeviceAD(TQX5903_HANDLE hDevice, uint16_t* pBuffer, uint32_t nWords,
                                        uint32_t* pWordsRead) {
    return guarded(0, [&] { return ain::readDeviceAD(hDevice, pBuffer, nWords, pWordsRead); });
}

TQX_EXPORT int32_t TQX5903_ReleaseDeviceAD(TQX5903_HANDLE hDevice) {
    return guarded(0, [&] { return ain::releaseDeviceAD(hDevice); });
}

TQX_EXPORT int32_t TQX5903_SetDeviceTrigLevel(TQX5903_HANDLE hDevice, int32_t nLevel) {
    return guarded(0, [&] { return ain::setDeviceTrigLevel(hDevice, nLevel); });
}
