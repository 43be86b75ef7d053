// `tqx5903 sim` on Windows: serves virtual cards on their pipes in the
// foreground until Ctrl-C, Ctrl-Break or the console closes, or until its
// standard input ends when that is a pipe (so that a parent can stop it by
// closing it). Prints "ready" once every pipe accepts. Ends the process
// without unloading the libraries it is linked with, as on Linux.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/windows/win32.h"
#include "sim/pipe_server.h"
#include "sim/sim_command.h"
#include "sim/sim_options.h"

namespace tqx::sim {

namespace {

HANDLE gStop = nullptr;

BOOL WINAPI onConsoleEvent(DWORD) {
    SetEvent(gStop);
    return TRUE;
}

DWORD WINAPI watchInput(void*) {
    char byte;
    DWORD n = 0;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    while (ReadFile(input, &byte, 1, &n, nullptr) && n > 0) {
    }
    SetEvent(gStop);
    return 0;
}

int serve(int argc, char** argv) {
    ServerOptions options;
    if (const int status = parseSimArguments(argc, argv, options); status >= 0) return status;

    gStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (gStop == nullptr) return 1;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    if (GetFileType(GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_PIPE) {
        HANDLE watcher = CreateThread(nullptr, 0, watchInput, nullptr, 0, nullptr);
        if (watcher != nullptr) CloseHandle(watcher);
    }

    PipeCardServer server(options);
    return serveUntilStopped(server, [] { WaitForSingleObject(gStop, INFINITE); });
}

}  // namespace

int runSim(int argc, char** argv) {
    const int status = serve(argc, argv);
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace tqx::sim
