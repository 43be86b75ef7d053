/* host_unload's operating system on Linux: dlopen, nanosleep, alarm. */
#include <dlfcn.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "tests/e2e/host_unload_os.h"

void *unloadLoad(const char *file) { return dlopen(file, RTLD_NOW | RTLD_LOCAL); }

UnloadFunction unloadSymbol(void *library, const char *name) {
    void *address = dlsym(library, name);
    UnloadFunction f;
    /* ISO C defines no cast from an object pointer to a function pointer, so the bytes are copied
       instead. */
    memcpy(&f, &address, sizeof f);
    return f;
}

void unloadFree(void *library) { dlclose(library); }

void unloadSleepMs(long ms) {
    /* tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns. */
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

void unloadEndAfter(unsigned seconds) { alarm(seconds); }
