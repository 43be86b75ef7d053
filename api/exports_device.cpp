// Exported: low-level driver access, device lifecycle and identity.
#include "api/export.h"
#include "device/device.h"

namespace dev = tqx::device;
using tqx::api::exported;

TQX_EXPORT int32_t BulkRead(TQX5903_HANDLE hDevice, int32_t pipe, void* buffer, uint32_t length,
                            uint32_t* bytesReturned) {
    return exported([&] { return dev::bulkRead(hDevice, pipe, buffer, length, bytesReturned); });
}

TQX_EXPORT int32_t BulkWrite(TQX5903_HANDLE hDevice, int32_t pipe, const void* buffer, uint32_t length,
                             uint32_t* bytesReturned) {
    return exported([&] { return dev::bulkWrite(hDevice, pipe, buffer, length, bytesReturned); });
}

TQX_EXPORT int32_t SetInterface(TQX5903_HANDLE hDevice, uint16_t value) {
    return exported([&] { return dev::setInterface(hDevice, value); });
}

TQX_EXPORT int32_t USB_Reset(TQX5903_HANDLE hDevice) { return exported([&] { return dev::usbReset(hDevice); }); }

TQX_EXPORT int32_t TQX5903_ResetDevice(TQX5903_HANDLE hDevice) {
    return exported([&] { return dev::usbReset(hDevice); });
}

TQX_EXPORT int32_t TQX5903_CreateLowFile(TQX5903_HANDLE hDevice) {
    return exported([&] { return dev::createLowFile(hDevice); });
}

TQX_EXPORT int32_t TQX5903_CloseLowFile(TQX5903_HANDLE hDevice) {
    return exported([&] { return dev::closeLowFile(hDevice); });
}

TQX_EXPORT TQX5903_HANDLE TQX5903_CreateDevice(int32_t DeviceLgcID) {
    return exported([&] { return dev::createDevice(DeviceLgcID); });
}

TQX_EXPORT TQX5903_HANDLE TQX5903_CreateDeviceEx(int32_t DevicePhysID) {
    return exported([&] { return dev::createDeviceEx(DevicePhysID); });
}

TQX_EXPORT int32_t TQX5903_ReleaseDevice(TQX5903_HANDLE hDevice) {
    return exported([&] { return dev::releaseDevice(hDevice); });
}

TQX_EXPORT int32_t TQX5903_GetDevVersion(TQX5903_HANDLE hDevice, uint32_t* pFirmwareVersion,
                                         uint32_t* pFixedVersion) {
    return exported([&] { return dev::getDevVersion(hDevice, pFirmwareVersion, pFixedVersion); });
}

TQX_EXPORT int32_t TQX5903_GetDeviceCount(TQX5903_HANDLE hDevice) {
    return exported([&] { return dev::getDeviceCount(hDevice); });
}

TQX_EXPORT int32_t TQX5903_GetDeviceCurrentID(TQX5903_HANDLE hDevice, int32_t* pDeviceLgcID,
                                              int32_t* pDevicePhysID) {
    return exported([&] { return dev::getDeviceCurrentID(hDevice, pDeviceLgcID, pDevicePhysID); });
}

TQX_EXPORT int32_t TQX5903_ListDeviceDlg(void) { return exported([&] { return dev::listDeviceDlg(); }); }
