// The Windows pieces of the end-to-end host tests: a child process on pipes
// (CreateProcess), and the few checks whose form is the system's own.
#pragma once

#include <direct.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TQX5903.h"
#include "platform/windows/win32.h"
#include "tests/e2e/windows/piped_process.h"
#include "tests/e2e/windows/wine_path.h"
#include "tests/windows/loaded_dll.h"
#include "tests/windows/posix_compat.h"

namespace tqx::test::host {

// A program run as a child process in `cwd`, with this process's
// environment and no console of its own, its standard input and output on
// pipes (the Child of host_acceptance.h); a program of the build may be
// named by its Unix path. Ended (TerminateProcess) if still running when it
// goes.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& cwd) {
        std::string command = quotedArgument(winePath(program));
        for (const auto& a : args) command += " " + quotedArgument(a);
        const std::string directory = cwd.string();
        PipedStart how;
        how.directory = directory.c_str();
        how.flags = DETACHED_PROCESS;
        startPiped(std::move(command), how, piped_);
    }
    ~ChildProcess() {
        closeInput();
        if (piped_.process.hProcess != nullptr) {
            TerminateProcess(piped_.process.hProcess, 9);
            WaitForSingleObject(piped_.process.hProcess, INFINITE);
            CloseHandle(piped_.process.hProcess);
            CloseHandle(piped_.process.hThread);
        }
        if (piped_.output != nullptr) CloseHandle(piped_.output);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void write(const std::string& bytes) {
        DWORD n = 0;
        if (piped_.input != nullptr)
            WriteFile(piped_.input, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    }
    void closeInput() {
        if (piped_.input != nullptr) CloseHandle(piped_.input);
        piped_.input = nullptr;
    }
    // The next byte of its output; false at its end. The programs' text
    // output ends each line in CR LF; the CRs are left out.
    bool read(char& c) {
        DWORD n = 0;
        while (piped_.output != nullptr && ReadFile(piped_.output, &c, 1, &n, nullptr) && n == 1)
            if (c != '\r') return true;
        return false;
    }
    // Waits (up to a minute) for its end: its exit code, or -1 when it could
    // not be started or did not end.
    int wait() {
        DWORD code = 0;
        const HANDLE process = piped_.process.hProcess;
        if (process == nullptr || WaitForSingleObject(process, 60000) != WAIT_OBJECT_0 ||
            !GetExitCodeProcess(process, &code))
            return -1;
        CloseHandle(piped_.process.hProcess);
        CloseHandle(piped_.process.hThread);
        piped_.process = PROCESS_INFORMATION{};
        return static_cast<int>(code);
    }

private:
    PipedProcess piped_;
};

// A handle of the process that the library did not make (an event of the
// system's own), passed where the library wants one of its handles.
class ForeignHandle {
public:
    ForeignHandle() : event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~ForeignHandle() {
        if (event_ != nullptr) CloseHandle(event_);
    }
    ForeignHandle(const ForeignHandle&) = delete;
    ForeignHandle& operator=(const ForeignHandle&) = delete;
    bool made() const { return event_ != nullptr; }
    TQX5903_HANDLE handle() const { return event_; }
    // Still open, and still unset.
    bool untouched() const {
        DWORD flags = 0;
        return GetHandleInformation(event_, &flags) != 0 && WaitForSingleObject(event_, 0) == WAIT_TIMEOUT;
    }

private:
    HANDLE event_;
};

// An event of the program's own, made with the system's call (an auto-reset
// event the library did not make), set or unset from the start.
class ProgramEvent {
public:
    explicit ProgramEvent(bool set) : event_(CreateEventA(nullptr, FALSE, set ? TRUE : FALSE, nullptr)) {}
    ~ProgramEvent() {
        if (event_ != nullptr) CloseHandle(event_);
    }
    ProgramEvent(const ProgramEvent&) = delete;
    ProgramEvent& operator=(const ProgramEvent&) = delete;
    bool made() const { return event_ != nullptr; }
    // Takes its setting: true when it was set.
    bool take() const { return WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }

private:
    HANDLE event_;
};

// The free bytes of the volume that holds `dir`, all of them (not only the
// caller's share); -1 when the system cannot tell.
inline std::int64_t totalFreeBytes(const std::filesystem::path& dir) {
    ULARGE_INTEGER totalFree{};
    if (!GetDiskFreeSpaceExA(dir.string().c_str(), nullptr, nullptr, &totalFree)) return -1;
    return static_cast<std::int64_t>(totalFree.QuadPart);
}

// What host_child prints for "waitinput kbhit getch getch kbhit getch" once
// "ab" has been written to its standard input and that input closed: the
// keys are the console's, and a program without a console has none (its
// bytes of standard input are no keys); nothing waits.
inline constexpr const char* kKeysOfPipedInput = "kbhit 0\ngetch -1\ngetch -1\nkbhit 0\ngetch -1\n";

// The test's own settings: this process's HKEY_CURRENT_USER redirected to a
// key of the test's own for its lifetime (deleted afterwards), and the same
// key named to the child programs it starts (kChildRegistryKey), which
// redirect theirs to it as they start (redirections are not inherited).
inline constexpr const char* kChildRegistryKey = "TQX_TEST_USER_REGISTRY_KEY";

class PrivateSettings {
public:
    PrivateSettings() {
        const std::string name = std::to_string(GetCurrentProcessId()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        sandbox_ = std::make_unique<tqx::testing::RegistrySandbox>(name);
        EXPECT_TRUE(sandbox_->active());
        std::string key = sandbox_->realPath("");
        key.pop_back();  // the separator before the empty subkey
        _putenv_s(kChildRegistryKey, key.c_str());
    }
    ~PrivateSettings() { _putenv_s(kChildRegistryKey, ""); }
    PrivateSettings(const PrivateSettings&) = delete;
    PrivateSettings& operator=(const PrivateSettings&) = delete;

private:
    std::unique_ptr<tqx::testing::RegistrySandbox> sandbox_;
};

// The settings store as rows "section|name" -> value ("i:N" for a DWORD, read
// as signed, or "t:TEXT"): the values of the current user's key
// Software\Quorvane\TQX5903 ("" is its own section) and of every key below
// it (section "Device-3\ADPara" for its subkey Device-3\ADPara), looked at
// with the registry functions directly, as a user would with regedit. There
// is no store file: `storePath` is not used.
using Rows = std::map<std::string, std::string>;

inline void addStoreRows(HKEY key, const std::string& section, Rows& rows) {
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD nameSize = sizeof name;
        BYTE data[2048];
        DWORD dataSize = sizeof data;
        DWORD type = 0;
        if (RegEnumValueA(key, i, name, &nameSize, nullptr, &type, data, &dataSize) != ERROR_SUCCESS) break;
        // A parameter record's seal is the store's own check of the record,
        // not a setting (tests/windows/registry_record_test.cpp looks at it).
        if (std::string_view(name) == "RecordSeal") continue;
        std::string value = "?:";
        if (type == REG_DWORD && dataSize == sizeof(DWORD)) {
            DWORD dword = 0;
            std::memcpy(&dword, data, sizeof dword);
            value = "i:" + std::to_string(static_cast<std::int32_t>(dword));
        } else if (type == REG_SZ) {
            const auto* text = reinterpret_cast<const char*>(data);
            value = "t:" + std::string(text, strnlen(text, dataSize));
        }
        rows[section + "|" + name] = value;
    }
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD nameSize = sizeof name;
        if (RegEnumKeyExA(key, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY sub = nullptr;
        if (RegOpenKeyExA(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
        addStoreRows(sub, section.empty() ? name : section + "\\" + name, rows);
        RegCloseKey(sub);
    }
}

inline Rows storeRows(const std::string& /*storePath*/) {
    Rows rows;
    HKEY root = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Quorvane\\TQX5903", 0, KEY_READ, &root) != ERROR_SUCCESS)
        return rows;
    addStoreRows(root, "", rows);
    RegCloseKey(root);
    return rows;
}

// The last error of an open of the empty path: the system's own code
// (ERROR_PATH_NOT_FOUND).
inline constexpr unsigned kEmptyPathOpenError = 3;

}  // namespace tqx::test::host
