/* tqx_exported (dll_calls.h): TQX5903.dll loaded once, its exports by name. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include "dll_calls.h"

/* The build's path of the DLL as Wine names it (Z: is the Unix root). */
static void windowsPathOf(const char *unixPath, char *out, size_t size) {
    snprintf(out, size, "%s%s", unixPath[0] == '/' ? "Z:" : "", unixPath);
    for (char *c = out; *c != '\0'; ++c)
        if (*c == '/') *c = '\\';
}

static HMODULE library(void) {
    static HMODULE volatile loaded;
    HMODULE lib = loaded;
    if (lib != NULL) return lib;
    char path[MAX_PATH * 2];
    windowsPathOf(TQX_DLL_FILE, path, sizeof path);
    lib = LoadLibraryA(path);
    if (lib == NULL) {
        fprintf(stderr, "cannot load %s: error %lu\n", path, (unsigned long)GetLastError());
        exit(99);
    }
    /* Another thread may have loaded it meanwhile: the loads are counted, and
     * both stay until the process ends. */
    InterlockedCompareExchangePointer((PVOID volatile *)&loaded, lib, NULL);
    return lib;
}

/* Loaded as the program starts, as a program linked with the DLL has it:
 * its unload at the end then writes the log also when nothing was called. */
__attribute__((constructor)) static void loadAtStart(void) { (void)library(); }

tqx_exported_function tqx_exported(const char *name) {
    FARPROC f = GetProcAddress(library(), name);
    if (f == NULL) {
        fprintf(stderr, "TQX5903.dll exports no %s\n", name);
        exit(99);
    }
    return (tqx_exported_function)f;
}
