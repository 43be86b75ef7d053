// Device-interface enumeration with SetupDi and driver requests with
// DeviceIoControl on a handle opened for overlapped operation.
#include "transport/windows/kernel_driver.h"

#include <cstring>
#include <new>

#include "platform/errors.h"
#include "platform/windows/win32.h"
#include "wire/packet_layout.h"

// After win32.h: the SetupDi declarations need the Windows types.
#include <setupapi.h>

namespace tqx::platform {

namespace {

constexpr DWORD kPresentInterfaces = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;  // 0x12
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;                   // 0xC0000000
constexpr DWORD kOverlappedNormal = FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL;  // 0x40000080

GUID toSystemGuid(const Guid& g) noexcept {
    GUID result{};
    result.Data1 = g.data1;
    result.Data2 = g.data2;
    result.Data3 = g.data3;
    std::memcpy(result.Data4, g.data4.data(), sizeof result.Data4);
    return result;
}

// A device-information set, destroyed when it goes out of scope.
class InterfaceSet {
public:
    explicit InterfaceSet(const GUID& interfaceClass) noexcept
        : set_(SetupDiGetClassDevsA(&interfaceClass, nullptr, nullptr, kPresentInterfaces)) {}
    ~InterfaceSet() {
        if (valid()) SetupDiDestroyDeviceInfoList(set_);
    }
    InterfaceSet(const InterfaceSet&) = delete;
    InterfaceSet& operator=(const InterfaceSet&) = delete;
    bool valid() const noexcept { return set_ != INVALID_HANDLE_VALUE; }
    HDEVINFO get() const noexcept { return set_; }

private:
    HDEVINFO set_;
};

// The device path of one enumerated interface. The detail record's size
// field holds the size of its fixed part, which the system checks (8 on
// x86-64, 5 on i686), not the size of the whole buffer.
bool interfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data, std::string& path) {
    DWORD required = 0;
    if (SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return false;
    std::vector<unsigned char> buffer(required);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr)) return false;
    path = detail->DevicePath;
    return true;
}

class KernelDriverConnection final : public DriverConnection {
public:
    explicit KernelDriverConnection(HANDLE handle) noexcept : handle_(handle) {}
    ~KernelDriverConnection() override { close(); }

    // One request with an OVERLAPPED record of its own, waited for until
    // the driver completes it. A command or a status read that the driver
    // has not completed within kAnswerTimeout is cancelled and fails with
    // 121; a sample read (pipe 2) waits as long as the driver lets it, since
    // its length, not the card, sets how long it takes.
    bool control(std::uint32_t code, void* in, std::uint32_t inLength, void* out, std::uint32_t outLength,
                 std::uint32_t* bytesReturned) noexcept override {
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (overlapped.hEvent == nullptr) return false;
        DWORD count = 0;
        BOOL ok = DeviceIoControl(handle_, code, in, inLength, out, outLength, &count, &overlapped);
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            if (WaitForSingleObject(overlapped.hEvent, boundOf(code, in, inLength)) == WAIT_TIMEOUT) {
                CancelIoEx(handle_, &overlapped);
                ok = GetOverlappedResult(handle_, &overlapped, &count, TRUE);
                if (!ok && GetLastError() == ERROR_OPERATION_ABORTED) SetLastError(ERROR_SEM_TIMEOUT);
            } else {
                ok = GetOverlappedResult(handle_, &overlapped, &count, FALSE);
            }
        }
        const DWORD error = GetLastError();
        CloseHandle(overlapped.hEvent);
        if (bytesReturned != nullptr) *bytesReturned = count;
        SetLastError(error);
        return ok != 0;
    }

    bool close() noexcept override {
        if (handle_ == INVALID_HANDLE_VALUE) return true;
        if (!CloseHandle(handle_)) return false;
        handle_ = INVALID_HANDLE_VALUE;
        return true;
    }

private:
    static DWORD boundOf(std::uint32_t code, const void* in, std::uint32_t inLength) noexcept {
        if (wire::bulkTarget(code, in, inLength).samples()) return INFINITE;
        return static_cast<DWORD>(kAnswerTimeout.count());
    }

    HANDLE handle_;
};

}  // namespace

bool KernelDriverTransport::enumerate(const Guid& interfaceClass, std::vector<std::string>& paths) {
    const GUID systemClass = toSystemGuid(interfaceClass);
    const InterfaceSet set(systemClass);
    if (!set.valid()) return false;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set.get(), nullptr, &systemClass, index, &data)) {
            // The end of the list; any other failure also ends it, with what
            // was listed so far.
            return true;
        }
        // An interface whose path cannot be read keeps its position, as an
        // empty path that fails to open, so the cards after it keep their
        // logical IDs.
        std::string path;
        if (!interfacePath(set.get(), data, path)) path.clear();
        paths.push_back(std::move(path));
    }
}

std::unique_ptr<DriverConnection> KernelDriverTransport::open(const std::string& path) {
    if (path.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    HANDLE handle = CreateFileA(path.c_str(), kReadWrite, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                kOverlappedNormal, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    auto connection = std::unique_ptr<DriverConnection>(new (std::nothrow) KernelDriverConnection(handle));
    if (!connection) {
        CloseHandle(handle);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return connection;
}

}  // namespace tqx::platform
