// Child processes on Windows: CreateProcess with the arguments quoted as the
// C runtime splits them, standard output through a pipe when it is
// captured, and standard input a pipe the tool holds, whose closing asks
// the child to end.
#include "tools/process.h"

#include <algorithm>
#include <chrono>

#include "platform/windows/win32.h"
#include "tools/cli.h"

namespace tqx::tool {
namespace {

HANDLE asHandle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
std::intptr_t fromHandle(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

void closeHandle(std::intptr_t& value) {
    if (value != -1 && value != 0) CloseHandle(asHandle(value));
    value = -1;
}

std::string reasonFor(DWORD code) {
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return "not found (is it installed?)";
    char text[512] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                   text, sizeof text, nullptr);
    std::string message(text, n);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    return message.empty() ? "error " + std::to_string(code) : message;
}

// One argument quoted so that the child's C runtime gives it back unchanged.
void appendQuoted(std::string& line, const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        line += argument;
        return;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') line.append(backslashes * 2 + 1, '\\');
        else line.append(backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (argv.empty()) throw ToolError("no program to start");
    std::string commandLine;
    for (const auto& argument : argv) {
        if (!commandLine.empty()) commandLine += ' ';
        appendQuoted(commandLine, argument);
    }
    auto fail = [&](DWORD code) { return ToolError(std::string("cannot start ").append(argv[0]).append(": ").append(reasonFor(code))); };

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr, errFile = nullptr;
    auto closeAll = [&] {
        for (HANDLE h : {inRead, inWrite, outRead, outWrite, errFile})
            if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    };
    if (!CreatePipe(&inRead, &inWrite, &inherit, 0)) throw fail(GetLastError());
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    if (options.captureStdout) {
        if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) {
            const DWORD code = GetLastError();
            closeAll();
            throw fail(code);
        }
        SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    }
    if (!options.stderrFile.empty()) {
        errFile = CreateFileA(options.stderrFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        if (errFile == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            closeAll();
            throw fail(code);
        }
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = outWrite != nullptr ? outWrite : GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = errFile != nullptr ? errFile : GetStdHandle(STD_ERROR_HANDLE);
    DWORD flags = CREATE_SUSPENDED;
    if (options.ownProcessGroup) flags |= CREATE_NEW_PROCESS_GROUP;
    PROCESS_INFORMATION process{};
    const char* directory = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr, directory, &startup,
                        &process)) {
        const DWORD code = GetLastError();
        closeAll();
        throw fail(code);
    }
    // A job that ends the child when the tool ends and its handle closes.
    if (options.endWithParent) {
        if (HANDLE job = CreateJobObjectA(nullptr, nullptr)) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            if (SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) &&
                AssignProcessToJobObject(job, process.hProcess))
                job_ = fromHandle(job);
            else CloseHandle(job);
        }
    }
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    CloseHandle(inRead);
    if (outWrite != nullptr) CloseHandle(outWrite);
    if (errFile != nullptr) CloseHandle(errFile);
    pid_ = fromHandle(process.hProcess);
    stdinFd_ = fromHandle(inWrite);
    if (outRead != nullptr) stdoutFd_ = fromHandle(outRead);
}

ChildProcess::~ChildProcess() {
    if (pid_ != -1 && status_ < 0) terminate();
    closeHandle(stdoutFd_);
    closeHandle(stdinFd_);
    closeHandle(pid_);
    closeHandle(job_);
}

bool ChildProcess::readLine(std::string& line, int timeoutMs) {
    if (stdoutFd_ == -1) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            line = pending_.substr(0, newline);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pending_.erase(0, newline + 1);
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        DWORD available = 0;
        if (!PeekNamedPipe(asHandle(stdoutFd_), nullptr, 0, nullptr, &available, nullptr)) return false;
        if (available == 0) {
            Sleep(10);
            continue;
        }
        char chunk[256];
        DWORD got = 0;
        if (!ReadFile(asHandle(stdoutFd_), chunk, std::min<DWORD>(available, sizeof chunk), &got, nullptr) ||
            got == 0)
            return false;
        pending_.append(chunk, got);
    }
}

int ChildProcess::wait() {
    if (status_ >= 0 || pid_ == -1) return status_;
    DWORD code = 255;
    if (WaitForSingleObject(asHandle(pid_), INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(asHandle(pid_), &code))
        code = 255;
    status_ = code > 255 ? 255 : static_cast<int>(code);
    return status_;
}

int ChildProcess::terminate(int graceMs) {
    if (status_ >= 0 || pid_ == -1) return status_;
    closeHandle(stdinFd_);
    if (WaitForSingleObject(asHandle(pid_), static_cast<DWORD>(graceMs)) != WAIT_OBJECT_0)
        TerminateProcess(asHandle(pid_), 1);
    return wait();
}

int runProgram(const std::vector<std::string>& argv, const ChildOptions& options) {
    ChildProcess child(argv, options);
    return child.wait();
}

}  // namespace tqx::tool
