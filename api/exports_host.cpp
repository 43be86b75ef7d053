// Exported: file objects and host services.
#include "api/export.h"
#include "host/host.h"

namespace host = tqx::host;
using tqx::api::guarded;

namespace {
const TQX5903_HANDLE kFailedHandle = TQX5903_INVALID_HANDLE;
}

TQX_EXPORT TQX5903_HANDLE TQX5903_CreateFileObject(TQX5903_HANDLE hDevice, const char* pszFileName,
                                                   int32_t nMode) {
    return guarded(kFailedHandle, [&] { return host::createFileObject(hDevice, pszFileName, nMode); });
}

TQX_EXPORT int32_t TQX5903_WriteFile(TQX5903_HANDLE hFileObject, const void* pData, uint32_t nBytes) {
    return guarded(0, [&] { return host::writeFile(hFileObject, pData, nBytes); });
}

TQX_EXPORT int32_t TQX5903_ReadFile(TQX5903_HANDLE hFileObject, void* pData, int32_t nOffset, uint32_t nBytes) {
    return guarded(0, [&] { return host::readFile(hFileObject, pData, nOffset, nBytes); });
}

TQX_EXPORT uint32_t TQX5903_GetFileLength(TQX5903_HANDLE hFileObject) {
    return guarded(0u, [&] { return host::getFileLength(hFileObject); });
}

TQX_EXPORT int32_t TQX5903_SetFileOffset(TQX5903_HANDLE hFileObject, int32_t nOffset) {
    return guarded(0, [&] { return host::setFileOffset(hFileObject, nOffset); });
}

TQX_EXPORT int32_t TQX5903_ReleaseFile(TQX5903_HANDLE hFileObject) {
    return guarded(0, [&] { return host::releaseFile(hFileObject); });
}

TQX_EXPORT int64_t TQX5903_GetDiskFreeBytes(const char* pszDirectory) {
    return guarded(int64_t{-1}, [&] { return host::getDiskFreeBytes(pszDirectory); });
}

TQX_EXPORT int32_t TQX5903_CreateVBThread(TQX5903_HANDLE* phThread, TQX5903_THREAD_ROUTINE pStartRoutine) {
    return guarded(0, [&] { return host::createVBThread(phThread, pStartRoutine); });
}

TQX_EXPORT int32_t TQX5903_ResumeVBThread(TQX5903_HANDLE hThread) {
    return guarded(0, [&] { return host::resumeVBThread(hThread); });
}

TQX_EXPORT int32_t TQX5903_TerminateVBThread(TQX5903_HANDLE hThread) {
    return guarded(0, [&] { return host::terminateVBThread(hThread); });
}

TQX_EXPORT int32_t TQX5903_ReleaseVBThread(TQX5903_HANDLE hThread) {
    return guarded(0, [&] { return host::releaseVBThread(hThread); });
}

TQX_EXPORT TQX5903_HANDLE TQX5903_CreateSystemEvent(void) {
    return guarded(TQX5903_HANDLE{nullptr}, [&] { return host::createSystemEvent(); });
}

TQX_EXPORT int32_t TQX5903_SetSystemEvent(TQX5903_HANDLE hEvent) {
    return guarded(0, [&] { return host::setSystemEvent(hEvent); });
}

TQX_EXPORT int32_t TQX5903_WaitSystemEvent(TQX5903_HANDLE hEvent, int32_t nTimeoutMs) {
    return guarded(0, [&] { return host::waitSystemEvent(hEvent, nTimeoutMs); });
}

TQX_EXPORT int32_t TQX5903_ReleaseSystemEvent(TQX5903_HANDLE hEvent) {
    return guarded(0, [&] { return host::releaseSystemEvent(hEvent); });
}

TQX_EXPORT int32_t TQX5903_kbhit(void) {
    return guarded(0, [&] { return host::kbhit(); });
}

TQX_EXPORT int32_t TQX5903_getch(void) {
    return guarded(-1, [&] { return host::getch(); });
}

TQX_EXPORT int32_t TQX5903_DelayTimeUs(TQX5903_HANDLE hDevice, int32_t nMicroseconds) {
    return guarded(0, [&] { return host::delayTimeUs(hDevice, nMicroseconds); });
}
