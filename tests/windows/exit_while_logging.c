/* A program that returns from main while other threads of it are inside the
 * error log's lookups. The system stops those threads wherever they are as
 * the process ends (one may hold the log's lock); the program must still
 * end, and leave its log. */
#include <windows.h>

#include "TQX5903.h"

static DWORD WINAPI lookUpForEver(void *unused) {
    char text[256];
    (void)unused;
    for (;;) TQX5903_GetLastErrorEx("TQX5903_WriteFile", text);
    return 0;
}

int main(void) {
    TQX5903_WriteFile(NULL, "x", 1); /* logs: no such file object */
    for (int i = 0; i < 8; ++i)
        if (CreateThread(NULL, 0, lookUpForEver, NULL, 0, NULL) == NULL) return 2;
    Sleep(20);
    return 0;
}
