// The entry point of TQX5903.dll: the library's start step when a process
// loads it and its exit step (the error log file) when it is unloaded, by
// FreeLibrary or at the end of the process. Nothing happens when threads of
// the process start or end.
#include "core/core.h"
#include "platform/windows/win32.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            DisableThreadLibraryCalls(instance);
            return tqx::core::initInstance() ? TRUE : FALSE;
        case DLL_PROCESS_DETACH:
            // A non-null `reserved`: the process is ending, its other
            // threads already stopped by the system wherever they were.
            tqx::core::exitInstance(reserved != nullptr);
            return TRUE;
        default:
            return TRUE;
    }
}
