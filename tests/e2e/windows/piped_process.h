// A program started by the Windows tests as a process of its own, its
// standard input and output on pipes that the test holds: the one way the
// tests start tqx5903.exe, `tqx5903 sim`, their child programs and reg.exe.
#pragma once

#include <string>

#include "platform/windows/win32.h"

namespace tqx::test {

// One argument of a command line, as the C runtime's parser gives it back.
inline std::string quotedArgument(const std::string& arg) {
    std::string out = "\"";
    std::size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
        slashes = 0;
        out.push_back(c);
    }
    out.append(2 * slashes, '\\');
    return out + "\"";
}

struct PipedStart {
    const char* directory = nullptr;    // null: this process's
    const char* environment = nullptr;  // an environment block; null: this process's
    DWORD flags = 0;                    // CreateProcess's creation flags
    HANDLE error = nullptr;             // its standard error; null: the output pipe
};

// The test's ends of the pipes and the process; each handle is null when
// there is none.
struct PipedProcess {
    HANDLE input = nullptr;   // written by the test, closed to end the program's input
    HANDLE output = nullptr;  // read by the test
    PROCESS_INFORMATION process{};
};

// Starts `command`. False, with the system's reason as the last-error value
// and nothing left open, when it cannot be started.
inline bool startPiped(std::string command, const PipedStart& how, PipedProcess& started) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
    if (!CreatePipe(&inRead, &inWrite, &inherit, 0)) return false;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) {
        const DWORD error = GetLastError();
        CloseHandle(inRead);
        CloseHandle(inWrite);
        SetLastError(error);
        return false;
    }
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = outWrite;
    startup.hStdError = how.error != nullptr ? how.error : outWrite;
    PROCESS_INFORMATION process{};
    const bool ok = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, how.flags,
                                   const_cast<char*>(how.environment), how.directory, &startup, &process) != 0;
    const DWORD error = GetLastError();
    CloseHandle(inRead);
    CloseHandle(outWrite);
    if (!ok) {
        CloseHandle(inWrite);
        CloseHandle(outRead);
        SetLastError(error);
        return false;
    }
    started = PipedProcess{inWrite, outRead, process};
    return true;
}

}  // namespace tqx::test
