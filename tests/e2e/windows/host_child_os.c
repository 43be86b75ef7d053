/* host_child's operating system on Windows: the console's Ctrl+C handler,
 * the standard input pipe, the working directory. What the process holds of
 * the system is read by the Linux resources test only; here it is -1. */
#include <direct.h>
#include <stdio.h>
#include <windows.h>

#include "tests/e2e/host_child_os.h"

int childChangeDirectory(const char *directory) { return _chdir(directory); }

void childReadInputToEnd(void) {
    char c;
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, NULL) && n == 1) {
    }
}

/* Standard input is a pipe here: readable once a byte waits or the writer
 * has closed it. */
void childWaitForInput(void) {
    DWORD waiting = 0;
    while (PeekNamedPipe(GetStdHandle(STD_INPUT_HANDLE), NULL, 0, NULL, &waiting, NULL) && waiting == 0) Sleep(1);
}

static BOOL WINAPI onInterrupt(DWORD event) {
    if (event != CTRL_C_EVENT) return FALSE;
    fputs("interrupted\n", stdout);
    fflush(stdout);
    return TRUE;
}

void childOwnInterrupt(void) { SetConsoleCtrlHandler(onInterrupt, TRUE); }

long childOpenDescriptors(void) { return -1; }
long childAddressSpaceKiB(void) { return -1; }
long childThreads(void) { return -1; }
void childWaitForThreadsAtMost(long most) { (void)most; }
