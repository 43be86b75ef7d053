// host_unload's operating system on Windows: the library through
// tqx::test::LoadedLibrary (LoadLibrary, a Unix path of the build as its Wine
// path), Sleep, and a watchdog thread that ends the process.
#include "platform/windows/win32.h"
#include "tests/e2e/loaded_library.h"

extern "C" {
#include "tests/e2e/host_unload_os.h"
}

extern "C" void* unloadLoad(const char* file) {
    auto* library = new tqx::test::LoadedLibrary(file);
    if (library->loaded()) return library;
    delete library;
    return nullptr;
}

extern "C" UnloadFunction unloadSymbol(void* library, const char* name) {
    return reinterpret_cast<UnloadFunction>(static_cast<tqx::test::LoadedLibrary*>(library)->symbol(name));
}

extern "C" void unloadFree(void* library) { delete static_cast<tqx::test::LoadedLibrary*>(library); }

extern "C" void unloadSleepMs(long ms) { Sleep(static_cast<DWORD>(ms)); }

namespace {

DWORD WINAPI endLater(void* seconds) {
    Sleep(static_cast<DWORD>(reinterpret_cast<UINT_PTR>(seconds)) * 1000);
    TerminateProcess(GetCurrentProcess(), 14);
    return 0;
}

}  // namespace

extern "C" void unloadEndAfter(unsigned seconds) {
    HANDLE watchdog = CreateThread(nullptr, 0, endLater, reinterpret_cast<void*>(static_cast<UINT_PTR>(seconds)), 0,
                                   nullptr);
    if (watchdog != nullptr) CloseHandle(watchdog);
}
