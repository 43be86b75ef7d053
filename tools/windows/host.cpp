// The tool's operating-system seam on Windows.
#include "tools/host.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/windows/win32.h"
#include "tools/errors.h"

namespace tqx::tool::host {
namespace {

constexpr const char* kLibraryName = "TQX5903.dll";
constexpr int kDefaultColumns = 80;

// The system's text for an error code, without its line end.
std::string systemMessage(DWORD code) {
    char text[512] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                   text, sizeof text, nullptr);
    std::string message(text, n);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    if (message.empty()) message = "system error";
    return message.append(" (error ").append(std::to_string(code)).append(")");
}

std::string lastErrorText() { return systemMessage(GetLastError()); }

std::string programDirectory() {
    char path[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path) return {};
    const std::string exe(path, n);
    return exe.substr(0, exe.find_last_of("\\/") + 1);
}

InterruptHandler gInterruptHandler = nullptr;

std::atomic<bool> gInterrupted{false};

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    gInterrupted.store(true);
    const InterruptHandler handler = gInterruptHandler;
    // FALSE passes the event on to the default handler, which ends the process.
    return handler != nullptr && handler() ? TRUE : FALSE;
}

}  // namespace

std::string libraryFileName() { return kLibraryName; }

// The DLL beside the program (a build tree, an installed bin directory),
// then wherever the system's search finds it.
void* openLibrary(std::string& error) {
    const std::string dir = programDirectory();
    if (!dir.empty()) {
        const std::string beside = std::string(dir).append(kLibraryName);
        if (GetFileAttributesA(beside.c_str()) != INVALID_FILE_ATTRIBUTES) {
            if (HMODULE module = LoadLibraryA(beside.c_str())) return reinterpret_cast<void*>(module);
        }
    }
    HMODULE module = LoadLibraryA(kLibraryName);
    if (module == nullptr) error = lastErrorText();
    return reinterpret_cast<void*>(module);
}

void* libraryFunction(void* library, const char* name, std::string& error) {
    FARPROC address = GetProcAddress(static_cast<HMODULE>(library), name);
    if (address == nullptr) error = lastErrorText().append(": ").append(name);
    return reinterpret_cast<void*>(address);
}

std::string_view pathSeparators() { return "/\\"; }

std::string ownExecutable() {
    char path[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path) throw ToolError("cannot find the tqx5903 program itself: " + lastErrorText());
    return std::string(path, n);
}

std::string makePrivateDirectory(const std::string& name, std::string& reason) {
    char base[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof base, base);
    if (n == 0 || n > sizeof base) {
        reason = lastErrorText();
        return {};
    }
    // A directory in the user's own temporary directory, which other users
    // may not enter; the name is new (CreateDirectory fails on an old one).
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path(base, n);
        path.append("tqx5903-").append(name).append("-")
            .append(std::to_string(GetCurrentProcessId())).append("-")
            .append(std::to_string(GetTickCount64() + static_cast<ULONGLONG>(attempt)));
        if (CreateDirectoryA(path.c_str(), nullptr)) return path;
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    reason = lastErrorText();
    return {};
}

void closeLibrary(void* library) noexcept { FreeLibrary(static_cast<HMODULE>(library)); }

void useCardPlace(const std::string& directory) {
    // The library names the user's virtual cards after the local
    // application-data directory; a private one gives private cards.
    if (_putenv_s("LOCALAPPDATA", directory.c_str()) != 0 ||
        !SetEnvironmentVariableA("LOCALAPPDATA", directory.c_str()))
        throw ToolError("cannot set LOCALAPPDATA for the virtual card");
}

bool onPath(const std::string& name) {
    char found[MAX_PATH * 4];
    return SearchPathA(nullptr, name.c_str(), ".exe", sizeof found, found, nullptr) != 0;
}

std::string_view gnuplotInstallHint() { return "install gnuplot and add its bin directory to the PATH"; }

std::string createTemporaryFile(const std::string& directory, const std::string& baseName, std::string& reason) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = std::string(directory).append("\\").append(baseName).append(".tqx5903-");
        path.append(std::to_string(GetCurrentProcessId())).append("-").append(std::to_string(attempt));
        // Not hidden: the library's CREATE_ALWAYS would refuse a hidden file.
        HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                  nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            return path;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    reason = lastErrorText();
    return {};
}

bool replaceFile(const std::string& from, const std::string& to, std::string& reason) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    reason = lastErrorText();
    return false;
}

void removeFile(const char* path) noexcept { DeleteFileA(path); }

// A console that takes the progress line's escape sequences (those of
// Windows 10 and later, once asked to).
bool standardErrorIsTerminal() {
    constexpr DWORD kVirtualTerminal = 0x0004;  // ENABLE_VIRTUAL_TERMINAL_PROCESSING
    HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(console, &mode)) return false;
    return (mode & kVirtualTerminal) != 0 || SetConsoleMode(console, mode | kVirtualTerminal) != 0;
}

int terminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 0) return columns;
    }
    return kDefaultColumns;
}

// The console reports no resize to a program that does not read console
// input; the width is asked at every redraw instead.
void watchResizes(bool) {}
bool resizedSinceLastAsked() noexcept { return false; }

void catchInterrupts(InterruptHandler handler) {
    gInterruptHandler = handler;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void restoreInterrupts() {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    gInterruptHandler = nullptr;
}

const char* interruptName() noexcept { return gInterrupted.load() ? "Ctrl-C" : ""; }
int interruptExitStatus() noexcept { return kExitInterrupted; }

// A second Ctrl-C ends the process after the handler returns; the server's
// named pipes vanish with the server. Its private directory is not removed
// here (a console handler runs beside the main thread, which may still be
// using it).
void noteAbandonedCard(std::intptr_t, const std::string&) {}
void forgetAbandonedCard() noexcept {}
void removeAbandonedCard() noexcept {}

// Console events arrive on a thread of their own, never interrupting a read.
InterruptsBlocked::InterruptsBlocked() : saved_{} {}
InterruptsBlocked::~InterruptsBlocked() = default;

std::string cardPlaceProblem() { return {}; }

std::vector<std::string> cardNodesWithoutAccess() { return {}; }

std::string settingsStoreDescription() { return "HKEY_CURRENT_USER\\Software\\Quorvane\\TQX5903 (the registry)"; }

std::string gbkToUtf8(std::string_view text) {
    constexpr UINT kGbk = 936;
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    const int wide = MultiByteToWideChar(kGbk, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (wide <= 0) return std::string(text);
    std::wstring utf16(static_cast<std::size_t>(wide), L'\0');
    MultiByteToWideChar(kGbk, MB_ERR_INVALID_CHARS, text.data(), length, utf16.data(), wide);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), wide, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::string(text);
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), wide, utf8.data(), bytes, nullptr, nullptr);
    return utf8;
}

}  // namespace tqx::tool::host
