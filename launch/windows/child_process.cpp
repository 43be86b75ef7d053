// Child processes on Windows: CreateProcess with the arguments quoted as the
// C runtime splits them, standard output through a pipe when it is
// captured, and standard input a pipe the parent holds, whose closing asks
// the child to end.
#include "launch/child_process.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/windows/win32.h"

namespace tqx::launch {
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

// This process's environment with the overrides, as CreateProcess takes it:
// sorted without regard to case, each entry ending in a NUL, then one more.
std::vector<char> environmentBlock(const std::vector<std::string>& overrides) {
    std::vector<std::string> own;
    if (char* block = GetEnvironmentStringsA()) {
        for (const char* e = block; *e != '\0'; e += std::strlen(e) + 1) own.emplace_back(e);
        FreeEnvironmentStringsA(block);
    }
    std::vector<std::string> entries = mergedEnvironment(own, overrides, true);
    std::sort(entries.begin(), entries.end(),
              [](const std::string& a, const std::string& b) { return _stricmp(a.c_str(), b.c_str()) < 0; });
    std::vector<char> block;
    for (const auto& e : entries) block.insert(block.end(), e.c_str(), e.c_str() + e.size() + 1);
    block.push_back('\0');
    return block;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (argv.empty()) throw LaunchError("no program to start");
    std::string commandLine;
    for (const auto& argument : argv) {
        if (!commandLine.empty()) commandLine += ' ';
        appendQuoted(commandLine, argument);
    }
    auto fail = [&](DWORD code) { return LaunchError(std::string("cannot start ").append(argv[0]).append(": ").append(reasonFor(code))); };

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
    std::vector<char> environment;
    if (!options.environment.empty()) environment = environmentBlock(options.environment);
    PROCESS_INFORMATION process{};
    const char* directory = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, flags,
                        environment.empty() ? nullptr : environment.data(), directory, &startup,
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

std::optional<int> ChildProcess::waitFor(int timeoutMs) {
    if (status_ >= 0 || pid_ == -1) return status_;
    if (WaitForSingleObject(asHandle(pid_), static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) return std::nullopt;
    return wait();
}

void ChildProcess::askToEnd() {
    if (status_ < 0) closeHandle(stdinFd_);
}

int ChildProcess::kill() {
    if (status_ >= 0 || pid_ == -1) return status_;
    TerminateProcess(asHandle(pid_), 1);
    return wait();
}

}  // namespace tqx::launch
