// Handles and threads of this process. The handles are counted by asking
// the system about each handle value in turn: under Wine,
// GetProcessHandleCount gives 0, and the system's handle table
// (NtQuerySystemInformation) can bring the wineserver down while processes
// come and go. Handle values are multiples of 4 handed out lowest first, so
// the first 1024 of them cover far more than a test program holds.
//
// Events and semaphores are left out: the MinGW thread library makes them
// for a mutex or a condition variable when threads first contend for it,
// and keeps them for the lock's life, so a library's long-lived locks gain
// them at moments no test can foresee. Files, pipes, threads, processes and
// tokens are counted.
#include "tests/e2e/process_resources.h"

#include <cstdint>
#include <string_view>

#include "platform/windows/win32.h"
#include <tlhelp32.h>
#include <winternl.h>

namespace tqx::test {

namespace {

bool isLockObject(HANDLE h) {
    alignas(8) unsigned char buffer[512];
    ULONG length = 0;
    if (NtQueryObject(h, ObjectTypeInformation, buffer, sizeof buffer, &length) != 0) return false;
    const auto* type = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer);
    const std::wstring_view name(type->TypeName.Buffer, type->TypeName.Length / sizeof(wchar_t));
    return name == L"Event" || name == L"Semaphore";
}

}  // namespace

std::size_t openDescriptors() {
    constexpr std::uintptr_t kLastValue = 4 * 1024;
    std::size_t n = 0;
    for (std::uintptr_t value = 4; value <= kLastValue; value += 4) {
        const auto h = reinterpret_cast<HANDLE>(value);
        DWORD flags = 0;
        if (GetHandleInformation(h, &flags) && !isLockObject(h)) ++n;
    }
    return n;
}

std::size_t runningThreads() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    std::size_t n = 0;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == self) ++n;
    CloseHandle(snapshot);
    return n;
}

double threadCpuMs() {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
    auto ms = [](const FILETIME& f) {
        return static_cast<double>((static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 1e4;
    };
    return ms(kernel) + ms(user);
}

}  // namespace tqx::test
