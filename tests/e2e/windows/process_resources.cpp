// Handles and threads of this process. The handles are counted by asking
// the system about each handle value in turn: under Wine,
// GetProcessHandleCount gives 0, and the system's handle table
// (NtQuerySystemInformation) can bring the wineserver down while processes
// come and go. Handle values are multiples of 4 handed out lowest first, so
// the first 1024 of them cover far more than a test program holds.
#include "tests/e2e/process_resources.h"

#include <cstdint>

#include "platform/windows/win32.h"
#include <tlhelp32.h>

namespace tqx::test {

std::size_t openDescriptors() {
    constexpr std::uintptr_t kLastValue = 4 * 1024;
    std::size_t n = 0;
    for (std::uintptr_t value = 4; value <= kLastValue; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++n;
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

// winpthreads makes a mutex's event and a condition variable's semaphores
// when threads first meet on them.
bool locksTakeObjectsWhenFirstContended() { return true; }

}  // namespace tqx::test
