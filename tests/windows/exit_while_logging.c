/* A program that returns from main while other threads of it are inside the
 * error log's calls: looking up messages and logging failures of their own.
 * The system stops those threads wherever they are as the process ends; the
 * program must still end, and leave its log. */
#include <stdint.h>
#include <windows.h>

#include "TQX5903.h"

static DWORD WINAPI callTheLogForEver(void *logs) {
    char text[256];
    for (;;) {
        TQX5903_GetLastErrorEx("TQX5903_WriteFile", text);
        if (logs != NULL) TQX5903_WriteFile(NULL, "x", 1); /* logs: no such file object */
    }
    return 0;
}

int main(void) {
    TQX5903_WriteFile(NULL, "x", 1);
    for (intptr_t i = 0; i < 8; ++i)
        if (CreateThread(NULL, 0, callTheLogForEver, (void *)(i % 2), 0, NULL) == NULL) return 2;
    Sleep(20);
    return 0;
}
