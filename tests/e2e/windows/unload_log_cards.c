/* The cards' server on Windows: a child process whose standard input is a
 * pipe of this program's; closing it stops the server, and so does this
 * program's end, which closes it too. */
#include <windows.h>

#include <string.h>

#include "../unload_log_cards.h"

/* server.hProcess is NULL while no server is held; stopCards goes by that and sets it back to
   NULL. */
static PROCESS_INFORMATION server;
static HANDLE input = NULL, output = NULL;

int startCards(const char *tool, const char *const *simArguments) {
    SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), NULL, TRUE};
    STARTUPINFOA startup;
    HANDLE inRead = NULL, outWrite = NULL;
    char command[2048];
    char seen[256];
    DWORD used = 0;
    BOOL started;

    command[0] = '\0';
    strcat(command, "\"");
    strcat(command, tool);
    strcat(command, "\" sim");
    for (; *simArguments != NULL; ++simArguments) {
        /* The 2 is the separating space and the final NUL: with 2000 characters in command, an
           argument of 45 still fits and one of 46 is refused. */
        if (strlen(command) + strlen(*simArguments) + 2 >= sizeof command) return 0;
        strcat(command, " ");
        strcat(command, *simArguments);
    }
    if (!CreatePipe(&inRead, &input, &inherit, 0)) return 0;
    if (!CreatePipe(&output, &outWrite, &inherit, 0)) return 0;
    /* The server must not inherit the ends kept here: with its own copy of the write end, closing
       input would never show it an end of file. */
    SetHandleInformation(input, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(output, HANDLE_FLAG_INHERIT, 0);
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = outWrite;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    started = CreateProcessA(NULL, command, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &server);
    /* Once outWrite is closed here, ReadFile below fails when the server dies, instead of waiting
       for ever. */
    CloseHandle(inRead);
    CloseHandle(outWrite);
    if (!started) return 0;
    for (;;) {
        DWORD got = 0;
        if (used + 1 >= sizeof seen) used = 0;
        /* Each read appends to what seen already holds, so "rea" followed by "dy" matches on the
           second read. */
        if (!ReadFile(output, seen + used, sizeof seen - 1 - used, &got, NULL) || got == 0) return 0;
        used += got;
        seen[used] = '\0';
        if (strstr(seen, "ready") != NULL) return 1;
    }
}

int stopCards(void) {
    /* Starts at 1 so that a failed exit code query counts as a failure. */
    DWORD code = 1;
    if (server.hProcess == NULL) return 0;
    CloseHandle(input);
    input = NULL;
    /* The input is closed first, since its end is what tells the server to finish. One killed
       after 30 seconds has no zero exit code, so the result is 0. */
    if (WaitForSingleObject(server.hProcess, 30000) != WAIT_OBJECT_0) TerminateProcess(server.hProcess, 9);
    GetExitCodeProcess(server.hProcess, &code);
    CloseHandle(server.hProcess);
    CloseHandle(server.hThread);
    CloseHandle(output);
    server.hProcess = NULL;
    return code == 0;
}
