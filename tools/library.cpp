#include "tools/library.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "TQX5903.h"
#include "tools/host.h"

namespace tqx::tool {
namespace {

void* gLibrary = nullptr;
std::once_flag gLoadOnce;

// A program that cannot load its library cannot do what it was asked, and
// the forwarders have no failure value to give that every caller would
// understand: say why and end, as the loader does for a linked program.
[[noreturn]] void cannotLoad(const char* what, const char* detail) {
    std::fprintf(stderr,
                 "tqx5903: cannot %s: %s\n"
                 "(install the library with the tool, and run 'sudo ldconfig' after installing into a\n"
                 "system directory; see docs/install.md; 'tqx5903 doctor' checks the rest)\n",
                 what, detail != nullptr ? detail : "unknown reason");
    std::fflush(nullptr);
    std::_Exit(1);
}

void* library() {
    std::call_once(gLoadOnce, [] {
        std::string error;
        gLibrary = host::openLibrary(error);
        if (gLibrary == nullptr) cannotLoad("load the TQX5903 library", error.c_str());
    });
    return gLibrary;
}

// The library's own function `name`, of the type of the header's declaration.
template <class Function>
Function* resolve(Function*, const char* name) {
    std::string error;
    void* address = host::libraryFunction(library(), name, error);
    if (address == nullptr) cannotLoad("find a function in the TQX5903 library", error.c_str());
    return reinterpret_cast<Function*>(address);
}

}  // namespace

bool libraryLoaded() noexcept { return gLibrary != nullptr; }

std::string libraryFileName() { return host::libraryFileName(); }

}  // namespace tqx::tool

// One forwarder per library function the tool calls; a new call elsewhere in
// the tool needs its line here (the link fails until it has one).
#define TQX_FORWARD(Result, name, params, args)                                                  \
    extern "C" Result TQX5903_CALL name params {                                                 \
        static auto* const target = tqx::tool::resolve(static_cast<decltype(&name)>(nullptr), #name); \
        return target args;                                                                      \
    }

TQX_FORWARD(uint32_t, TQX5903_GetLastErrorEx, (const char* functionName, char* messageOut),
            (functionName, messageOut))
TQX_FORWARD(int32_t, BulkRead,
            (TQX5903_HANDLE hDevice, int32_t pipe, void* buffer, uint32_t length, uint32_t* pBytesRead),
            (hDevice, pipe, buffer, length, pBytesRead))
TQX_FORWARD(TQX5903_HANDLE, TQX5903_CreateDevice, (int32_t id), (id))
TQX_FORWARD(TQX5903_HANDLE, TQX5903_CreateDeviceEx, (int32_t id), (id))
TQX_FORWARD(int32_t, TQX5903_ReleaseDevice, (TQX5903_HANDLE hDevice), (hDevice))
TQX_FORWARD(int32_t, TQX5903_GetDevVersion, (TQX5903_HANDLE hDevice, uint32_t* firmware, uint32_t* fixed),
            (hDevice, firmware, fixed))
TQX_FORWARD(int32_t, TQX5903_GetDeviceCount, (TQX5903_HANDLE hDevice), (hDevice))
TQX_FORWARD(int32_t, TQX5903_GetDeviceCurrentID, (TQX5903_HANDLE hDevice, int32_t* logical, int32_t* physical),
            (hDevice, logical, physical))
TQX_FORWARD(int32_t, TQX5903_InitDeviceAD, (TQX5903_HANDLE hDevice, const ADPara* pPara), (hDevice, pPara))
TQX_FORWARD(int32_t, TQX5903_ReadDeviceAD,
            (TQX5903_HANDLE hDevice, uint16_t* pBuffer, uint32_t nWords, uint32_t* pWordsRead),
            (hDevice, pBuffer, nWords, pWordsRead))
TQX_FORWARD(int32_t, TQX5903_ReleaseDeviceAD, (TQX5903_HANDLE hDevice), (hDevice))
TQX_FORWARD(int32_t, TQX5903_SetDeviceTrigLevel, (TQX5903_HANDLE hDevice, int32_t nLevel), (hDevice, nLevel))
TQX_FORWARD(int32_t, TQX5903_SetDeviceCNT, (TQX5903_HANDLE hDevice, int32_t mode, int32_t value, int32_t index),
            (hDevice, mode, value, index))
TQX_FORWARD(int32_t, TQX5903_GetDeviceCNT, (TQX5903_HANDLE hDevice, uint32_t* value, int32_t index),
            (hDevice, value, index))
TQX_FORWARD(int32_t, TQX5903_WriteDeviceDA, (TQX5903_HANDLE hDevice, int32_t setup, int32_t value, int32_t channel),
            (hDevice, setup, value, channel))
TQX_FORWARD(int32_t, TQX5903_SetDeviceDO, (TQX5903_HANDLE hDevice, const uint8_t* flags), (hDevice, flags))
TQX_FORWARD(int32_t, TQX5903_GetDeviceDI, (TQX5903_HANDLE hDevice, uint8_t* flags), (hDevice, flags))
TQX_FORWARD(int32_t, TQX5903_SaveParaAD, (TQX5903_HANDLE hDevice, const ADPara* pPara), (hDevice, pPara))
TQX_FORWARD(int32_t, TQX5903_LoadParaAD, (TQX5903_HANDLE hDevice, ADPara* pPara), (hDevice, pPara))
TQX_FORWARD(int32_t, TQX5903_ResetParaAD, (TQX5903_HANDLE hDevice, ADPara* pPara), (hDevice, pPara))
TQX_FORWARD(TQX5903_HANDLE, TQX5903_CreateFileObject,
            (TQX5903_HANDLE hDevice, const char* pszFileName, int32_t nMode), (hDevice, pszFileName, nMode))
TQX_FORWARD(int32_t, TQX5903_WriteFile, (TQX5903_HANDLE hFileObject, const void* pData, uint32_t nBytes),
            (hFileObject, pData, nBytes))
TQX_FORWARD(int32_t, TQX5903_ReleaseFile, (TQX5903_HANDLE hFileObject), (hFileObject))
