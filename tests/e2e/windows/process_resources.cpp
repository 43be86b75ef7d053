// Handles and threads of this process: the system's handle table
// (NtQuerySystemInformation, since GetProcessHandleCount gives 0 under Wine)
// and a thread snapshot.
#include "tests/e2e/process_resources.h"

#include <vector>

#include "platform/windows/win32.h"
#include <tlhelp32.h>
#include <winternl.h>

namespace tqx::test {

namespace {

// One entry of the system's handle table (SystemHandleInformation).
struct HandleEntry {
    USHORT processId;
    USHORT creatorBackTraceIndex;
    UCHAR objectType;
    UCHAR attributes;
    USHORT handle;
    PVOID object;
    ACCESS_MASK access;
};
struct HandleTable {
    ULONG count;
    HandleEntry entries[1];
};

constexpr auto kSystemHandleInformation = static_cast<SYSTEM_INFORMATION_CLASS>(16);
constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);

}  // namespace

std::size_t openDescriptors() {
    std::vector<unsigned char> buffer(1u << 20);
    NTSTATUS status;
    while ((status = NtQuerySystemInformation(kSystemHandleInformation, buffer.data(),
                                              static_cast<ULONG>(buffer.size()), nullptr)) == kInfoLengthMismatch)
        buffer.resize(buffer.size() * 2);
    if (status != 0) return 0;
    const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
    // The table keeps the low 16 bits of a process ID.
    const auto self = static_cast<USHORT>(GetCurrentProcessId());
    std::size_t n = 0;
    for (ULONG i = 0; i < table->count; ++i)
        if (table->entries[i].processId == self) ++n;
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
