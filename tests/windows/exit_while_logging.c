/* A program that returns from main while other threads of it are inside the
 * error log's lookups. The system stops those threads wherever they are as
 * the process ends (one may hold the log's lock); the program must still
 * end, and leave its log.
 *
 * main returns only once every thread has made its first lookup, so that all
 * eight are in the library's calls as it ends, not still starting. A thread
 * stopped by the end of the process while its start-up is still under way
 * takes 32-bit Wine down with it (a segmentation fault inside Wine's own
 * signal handling, with no library code on that thread), which is not what
 * this program is about. */
#include <windows.h>

#include "TQX5903.h"

static volatile LONG looking;

static DWORD WINAPI lookUpForEver(void *unused) {
    char text[256];
    (void)unused;
    TQX5903_GetLastErrorEx("TQX5903_WriteFile", text);
    InterlockedIncrement(&looking);
    for (;;) TQX5903_GetLastErrorEx("TQX5903_WriteFile", text);
    return 0;
}

int main(void) {
    enum { kThreads = 8 };
    TQX5903_WriteFile(NULL, "x", 1); /* logs: no such file object */
    for (int i = 0; i < kThreads; ++i)
        if (CreateThread(NULL, 0, lookUpForEver, NULL, 0, NULL) == NULL) return 2;
    /* Bounded by the check's time limit for each run. */
    while (looking < kThreads) Sleep(1);
    Sleep(20);
    return 0;
}
