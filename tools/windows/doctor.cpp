// The checks of tqx5903 doctor on Windows, where the card's kernel driver
// and the system own what the Linux checks look at: the doctor names where
// things are, and the cards themselves are tried through the library.
#include <windows.h>

#include <string>

#include "tools/doctor.h"
#include "tools/host.h"

namespace tqx::tool::doctor {

std::string permissionFix() {
    return "  Ask an administrator to install the card's driver, or to give this user access to the card;\n"
           "  then plug the card in again.\n";
}

Section libraryFile(void* library) {
    char path[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameA(static_cast<HMODULE>(library), path, MAX_PATH);
    const std::string file = length > 0 && length < MAX_PATH ? std::string(path, length) : host::libraryFileName();
    return {"library", {{Verdict::Ok, "loaded " + file + " (this tool is release " TQX_VERSION ")", {}}}};
}

Section usbCards() {
    return {"USB cards",
            {{Verdict::Note, "USB cards are reached through the card's kernel driver; they are tried below",
              "where one may not be opened:\n" + permissionFix()}}};
}

Section virtualCards() {
    return {"virtual cards",
            {{Verdict::Note, "virtual cards are the named pipes of this user's 'tqx5903 sim'; they are tried below", {}}}};
}

Section settingsStore() {
    return {"settings store", {{Verdict::Ok, host::settingsStoreDescription(), {}}}};
}

Section errorLog() {
    char directory[MAX_PATH] = {};
    const DWORD length = ::GetCurrentDirectoryA(MAX_PATH, directory);
    if (length == 0 || length >= MAX_PATH)
        return {"error log", {{Verdict::Note, "the current directory is unknown", {}}}};
    return {"error log",
            {{Verdict::Ok,
              "a program run here writes its error log to " + std::string(directory, length) + "\\TQX5903Err.log as it ends",
              {}}}};
}

}  // namespace tqx::tool::doctor
