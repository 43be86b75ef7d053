/* host_child's operating system on Windows: the test's registry key as the
 * current user's, the console's Ctrl+C handler, the standard input pipe, the
 * working directory. What the process holds of
 * the system is read by the Linux resources test only; here it is -1. */
#include <direct.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include "tests/e2e/host_child_os.h"

/* The key that the test named in TQX_TEST_USER_REGISTRY_KEY (below the real
 * HKEY_CURRENT_USER) stands for HKEY_CURRENT_USER in this process, as the
 * test's own does: the settings of the two are the same. */
void childStart(void) {
    const char *key = getenv("TQX_TEST_USER_REGISTRY_KEY");
    HKEY root = NULL;
    if (key == NULL || key[0] == '\0') return;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, key, 0, KEY_ALL_ACCESS, &root) != ERROR_SUCCESS) exit(4);
    if (RegOverridePredefKey(HKEY_CURRENT_USER, root) != ERROR_SUCCESS) exit(4);
    RegCloseKey(root);
}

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
