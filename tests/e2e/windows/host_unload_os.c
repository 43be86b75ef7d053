/* host_unload's operating system on Windows: LoadLibrary, Sleep, and a
 * watchdog thread that ends the process. */
#include <stdio.h>
#include <windows.h>

#include "tests/e2e/host_unload_os.h"

void *unloadLoad(const char *file) {
    /* The build's path as Wine names it (Z: is the Unix root). */
    char path[MAX_PATH * 2];
    snprintf(path, sizeof path, "%s%s", file[0] == '/' ? "Z:" : "", file);
    for (char *c = path; *c != '\0'; ++c)
        if (*c == '/') *c = '\\';
    return LoadLibraryA(path);
}

UnloadFunction unloadSymbol(void *library, const char *name) {
    return (UnloadFunction)GetProcAddress((HMODULE)library, name);
}

void unloadFree(void *library) { FreeLibrary((HMODULE)library); }

void unloadSleepMs(long ms) { Sleep((DWORD)ms); }

static DWORD WINAPI endLater(void *seconds) {
    Sleep((DWORD)(UINT_PTR)seconds * 1000);
    TerminateProcess(GetCurrentProcess(), 14);
    return 0;
}

void unloadEndAfter(unsigned seconds) {
    HANDLE watchdog = CreateThread(NULL, 0, endLater, (void *)(UINT_PTR)seconds, 0, NULL);
    if (watchdog != NULL) CloseHandle(watchdog);
}
