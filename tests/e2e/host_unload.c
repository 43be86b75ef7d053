/* host_unload LIBRARY running|ended|held|held-at-once: a program that loads
 * the library at run time (dlopen, LoadLibrary), makes one thread of the
 * library's, logs one entry and unloads the library (dlclose, FreeLibrary),
 * either while the thread still runs
 * its routine ("running"), after it has ended ("ended"), or while it is still
 * held, never resumed nor released: waiting at its gate ("held") or just
 * made ("held-at-once"). It prints
 *
 *   log after unload: N lines     (-1: no log file yet)
 *   reloaded: <lookup text>       (all but "running": the lookup after loading again)
 *   survived
 *
 * and exits 0, or 1 when the library or a function cannot be had. */
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Only the declarations: the functions are the loaded library's. */
#include "TQX5903.h"
#include "tests/e2e/host_unload_os.h"

static atomic_int gStarted, gDone;

static void sleepMs(long ms) { unloadSleepMs(ms); }

/* The library's function `name`, with the type that TQX5903.h declares. */
#define FUNCTION(lib, name) ((__typeof__(&name))unloadSymbol(lib, #name))

static uint32_t TQX5903_CALL slowRoutine(void *argument) {
    (void)argument;
    atomic_store(&gStarted, 1);
    sleepMs(150);
    atomic_store(&gDone, 1);
    return 0;
}

static uint32_t TQX5903_CALL quickRoutine(void *argument) {
    (void)argument;
    atomic_store(&gStarted, 1);
    atomic_store(&gDone, 1);
    return 0;
}

static int logLines(void) {
    FILE *f = fopen("TQX5903Err.log", "rb");
    if (f == NULL) return -1;
    int lines = 0, c;
    while ((c = fgetc(f)) != EOF)
        if (c == '\n') ++lines;
    fclose(f);
    return lines;
}

int main(int argc, char **argv) {
    if (argc < 3) return 1;
    const int running = strcmp(argv[2], "running") == 0;
    const int held = strncmp(argv[2], "held", 4) == 0;
    unloadEndAfter(20); /* an unload that hangs ends the program */
    void *lib = unloadLoad(argv[1]);
    if (lib == NULL) return 1;
    __typeof__(&TQX5903_CreateVBThread) create = FUNCTION(lib, TQX5903_CreateVBThread);
    __typeof__(&TQX5903_ResumeVBThread) resume = FUNCTION(lib, TQX5903_ResumeVBThread);
    __typeof__(&TQX5903_ReleaseVBThread) release = FUNCTION(lib, TQX5903_ReleaseVBThread);
    __typeof__(&TQX5903_TerminateVBThread) terminate = FUNCTION(lib, TQX5903_TerminateVBThread);
    __typeof__(&TQX5903_WriteFile) writeFile = FUNCTION(lib, TQX5903_WriteFile);
    if (create == NULL || resume == NULL || release == NULL || terminate == NULL || writeFile == NULL) return 1;

    TQX5903_HANDLE thread = NULL;
    if (create(&thread, running ? slowRoutine : quickRoutine) != 1) return 1;
    if (held) {
        /* The unload ends the held thread: its routine never runs. */
        if (strcmp(argv[2], "held") == 0) sleepMs(50);
        atomic_store(&gDone, 1);
    } else {
        if (resume(thread) != 1) return 1;
        while (!atomic_load(&gStarted)) sleepMs(1);
    }
    if (!running && !held) {
        /* Once the routine is done, ending the thread succeeds at once; the
         * release then waits for the thread's last steps. */
        while (!atomic_load(&gDone)) sleepMs(1);
        if (terminate(thread) != 1) return 1;
    }
    if (!held) release(thread);
    writeFile(NULL, "x", 1);
    unloadFree(lib);
    printf("log after unload: %d lines\n", logLines());

    if (!running) {
        lib = unloadLoad(argv[1]);
        if (lib == NULL) return 1;
        __typeof__(&TQX5903_GetLastErrorEx) lookup = FUNCTION(lib, TQX5903_GetLastErrorEx);
        if (lookup == NULL) return 1;
        char text[128];
        lookup("TQX5903_WriteFile", text);
        printf("reloaded: %s\n", text);
        unloadFree(lib);
    }
    while (!atomic_load(&gDone)) sleepMs(1);
    sleepMs(50);
    if (held && atomic_load(&gStarted)) return 1;
    printf("survived\n");
    return 0;
}
