/*
 * Names, finds and protects the per-user named pipes through which cards are reached on Windows,
 * and moves bytes over them under time limits. Both ends must build the same name, so it depends
 * only on the local application data directory and the card's position. The access list and the
 * check of the pipe's server both rest on the user SID read from a process token. Reads and writes
 * share one overlapped loop, which reports failure through the thread's last-error value.
 */
#include "transport/windows/card_pipe.h"

#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tqx::platform::cardpipe {

namespace {

// FNV-1a of the directory's name, letters folded to lower case (Windows
// paths ignore case).
std::uint64_t placeHash(const std::string& directory) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : directory) {
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        if (c == '/') c = '\\';
        h = (h ^ c) * 0x100000001b3ull;
    }
    return h;
}

std::string cardPlace() {
    const char* local = std::getenv("LOCALAPPDATA");
    return local != nullptr ? std::string(local) : std::string();
}

// The calling user's SID, owned by the returned buffer.
std::unique_ptr<unsigned char[]> userSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    DWORD size = 0;
    // This first call has no buffer and serves only to obtain the size needed; a size left at 0
    // ends in a null result.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<unsigned char[]> buffer(size > 0 ? new (std::nothrow) unsigned char[size] : nullptr);
    const bool ok = buffer && GetTokenInformation(token, TokenUser, buffer.get(), size, &size);
    CloseHandle(token);
    return ok ? std::move(buffer) : nullptr;
}

// The SID lies inside the token buffer, so the pointer is valid only while that buffer lives.
PSID sidOf(const std::unique_ptr<unsigned char[]>& tokenUser) {
    return reinterpret_cast<TOKEN_USER*>(tokenUser.get())->User.Sid;
}

// The time to wait for the next bytes: `timeoutMs`, or less when the
// deadline (a GetTickCount64 value) is nearer; 0 once it has passed.
DWORD nextWait(DWORD timeoutMs, ULONGLONG deadline) {
    if (deadline == kNoDeadline) return timeoutMs;
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return 0;
    const ULONGLONG left = deadline - now;
    // With a timeout of 5000 ms and a deadline 2000 ms away, the wait is 2000; with the deadline
    // 9000 ms away, it is 5000.
    return timeoutMs == INFINITE || left < timeoutMs ? static_cast<DWORD>(left) : timeoutMs;
}

// Moves exactly `length` bytes or fails, without telling how many went through before the failure.
// `timeoutMs` starts again for each chunk, while `deadline` bounds the whole. The limits take
// effect only on a pipe handle opened for overlapped I/O.
bool transfer(HANDLE pipe, void* buffer, std::size_t length, DWORD timeoutMs, ULONGLONG deadline, bool writing) {
    auto* p = static_cast<unsigned char*>(buffer);
    OVERLAPPED o{};
    o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (o.hEvent == nullptr) return false;
    bool ok = true;
    while (length > 0) {
        const DWORD chunk = length > (1u << 20) ? (1u << 20) : static_cast<DWORD>(length);
        DWORD n = 0;
        ResetEvent(o.hEvent);
        BOOL done = writing ? WriteFile(pipe, p, chunk, &n, &o) : ReadFile(pipe, p, chunk, &n, &o);
        if (!done && GetLastError() == ERROR_IO_PENDING) {
            if (WaitForSingleObject(o.hEvent, nextWait(timeoutMs, deadline)) == WAIT_TIMEOUT) {
                CancelIoEx(pipe, &o);
                // Waits for the cancelled operation to end, since the system may use `o` and the
                // buffer until then. Bytes that got through before the cancel still count, and the
                // loop goes on.
                done = GetOverlappedResult(pipe, &o, &n, TRUE);
                if (!done || n == 0) {
                    SetLastError(ERROR_SEM_TIMEOUT);
                    ok = false;
                    break;
                }
            } else {
                done = GetOverlappedResult(pipe, &o, &n, FALSE);
            }
        }
        if (!done || n == 0) {
            // A completion with no bytes sets no error of its own and would loop forever, so it is
            // reported as a broken pipe.
            if (done) SetLastError(ERROR_BROKEN_PIPE);
            ok = false;
            break;
        }
        p += n;
        length -= n;
        // Checked only while bytes remain, so a transfer whose last byte arrives just at the
        // deadline still succeeds.
        if (length > 0 && nextWait(timeoutMs, deadline) == 0) {
            SetLastError(ERROR_SEM_TIMEOUT);
            ok = false;
            break;
        }
    }
    // Closing the event may overwrite the last-error value that callers read, so it is saved
    // across the call.
    const DWORD error = GetLastError();
    CloseHandle(o.hEvent);
    SetLastError(error);
    return ok;
}

}  // namespace

std::string pipeName(int position) {
    char name[96];
    std::snprintf(name, sizeof name, "\\\\.\\pipe\\tqx5903-%016llx-card-%02d",
                  static_cast<unsigned long long>(placeHash(cardPlace())), position);
    return name;
}

// Positions without a pipe are skipped: with pipes 0 and 2 present, the second name returned ends
// in card-02.
std::vector<std::string> presentCards() {
    std::vector<std::string> names;
    for (int position = 0; position < kMaxCards; ++position) {
        std::string name = pipeName(position);
        // A pipe that exists answers at once, or times out when every
        // instance is busy; one that does not exists gives "not found".
        if (WaitNamedPipeA(name.c_str(), 1) || GetLastError() == ERROR_SEM_TIMEOUT) names.push_back(std::move(name));
    }
    return names;
}

// The caller owns the descriptor and frees it with LocalFree; null means that a step failed.
PSECURITY_DESCRIPTOR userOnlySecurity() {
    const auto user = userSid();
    if (!user) return nullptr;
    char* sidText = nullptr;
    if (!ConvertSidToStringSidA(sidOf(user), &sidText)) return nullptr;
    // A protected access list with one entry: all access for this user.
    const std::string sddl = std::string("D:P(A;;GA;;;") + sidText + ")";
    LocalFree(sidText);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return nullptr;
    return descriptor;
}

// Any step that fails gives false, so true means that both SIDs were read and are equal.
bool serverIsThisUser(HANDLE pipe) {
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(pipe, &pid)) return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return false;
    HANDLE token = nullptr;
    bool same = false;
    if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::unique_ptr<unsigned char[]> theirs(size > 0 ? new (std::nothrow) unsigned char[size] : nullptr);
        const auto mine = userSid();
        if (theirs && mine && GetTokenInformation(token, TokenUser, theirs.get(), size, &size))
            same = EqualSid(sidOf(theirs), sidOf(mine)) != 0;
        CloseHandle(token);
    }
    CloseHandle(process);
    return same;
}

bool readExactly(HANDLE pipe, void* buffer, std::size_t length, DWORD timeoutMs, ULONGLONG deadline) {
    return transfer(pipe, buffer, length, timeoutMs, deadline, false);
}

bool writeAll(HANDLE pipe, const void* buffer, std::size_t length, DWORD timeoutMs, ULONGLONG deadline) {
    // The cast only fits the shared signature; with `writing` set, the buffer is passed to
    // WriteFile alone, which does not modify it.
    return transfer(pipe, const_cast<void*>(buffer), length, timeoutMs, deadline, true);
}

}  // namespace tqx::platform::cardpipe
