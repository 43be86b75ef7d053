// Exported: the card's parameters and the caller's named values in the
// user's settings store.
#include "api/export.h"
#include "settings/settings.h"

namespace st = tqx::settings;
using tqx::api::guarded;

TQX_EXPORT int32_t TQX5903_SaveParaAD(TQX5903_HANDLE hDevice, const ADPara* pPara) {
    return guarded(0, [&] { return pPara == nullptr ? 0 : st::saveParaAD(st::userStore(), hDevice, *pPara); });
}

TQX_EXPORT int32_t TQX5903_LoadParaAD(TQX5903_HANDLE hDevice, ADPara* pPara) {
    return guarded(0, [&] { return pPara == nullptr ? 0 : st::loadParaAD(st::userStore(), hDevice, *pPara); });
}

TQX_EXPORT int32_t TQX5903_ResetParaAD(TQX5903_HANDLE hDevice, ADPara* pPara) {
    return guarded(0, [&] { return pPara == nullptr ? 0 : st::resetParaAD(st::userStore(), hDevice, *pPara); });
}

TQX_EXPORT int32_t TQX5903_LoadParaInt(TQX5903_HANDLE hDevice, const char* pszName, int32_t nDefault) {
    return guarded(nDefault, [&] { return st::loadParaInt(st::userStore(), hDevice, pszName, nDefault); });
}

TQX_EXPORT int32_t TQX5903_SaveParaInt(TQX5903_HANDLE hDevice, const char* pszName, int32_t nValue) {
    return guarded(0, [&] { return st::saveParaInt(st::userStore(), hDevice, pszName, nValue); });
}

TQX_EXPORT int32_t TQX5903_SaveParaString(TQX5903_HANDLE hDevice, const char* pszName, const char* pszText) {
    return guarded(0, [&] { return st::saveParaString(st::userStore(), hDevice, pszName, pszText); });
}

TQX_EXPORT int32_t TQX5903_LoadParaString(TQX5903_HANDLE hDevice, const char* pszName, char* pszBuffer,
                                          const char* pszDefault) {
    return guarded(0, [&] {
        return pszBuffer == nullptr ? 0 : st::loadParaString(st::userStore(), hDevice, pszName, pszBuffer, pszDefault);
    });
}
