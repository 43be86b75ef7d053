// The driver transport of real cards on Windows: the card's kernel driver,
// reached through the device interfaces it registers for the card's class.
//
//   KernelDriverTransport transport;
//   transport.enumerate(cardClass, paths);   // SetupDi: the present interfaces' paths
//   auto card = transport.open(paths[0]);    // CreateFileA, overlapped
//   card->control(code, in, inLen, out, outLen, &count);   // DeviceIoControl
//   card->close();                           // CloseHandle
//
// Thread safety: enumerate and open may run on any thread at any time. The
// interface is opened for overlapped operation, so requests on one handle
// may be outstanding on several threads at once: each request has its own
// completion event and waits for its own completion only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "transport/driver.h"

namespace tqx::platform {

class KernelDriverTransport final : public DriverTransport {
public:
    // The paths of the present interfaces of the class, in the order the
    // system lists them; an interface whose path cannot be read is listed
    // as an empty path, which fails to open. A class with no interface
    // present lists nothing and is not a failure.
    bool enumerate(const Guid& interfaceClass, std::vector<std::string>& paths) override;

    // Opens an interface path for reading and writing, shared, overlapped.
    // Null with the system's error (2, 5, ...) as the last-error value.
    std::unique_ptr<DriverConnection> open(const std::string& path) override;
};

}  // namespace tqx::platform
