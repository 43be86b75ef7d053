// This platform's driver transports, in enumeration order: the virtual cards'
// sockets come first (a USB transport will follow them).
#include "platform/driver.h"
#include "platform/linux/socket_transport.h"

namespace tqx::platform {

std::vector<DriverTransport*> platformTransports() {
    static SocketTransport sockets;
    return {&sockets};
}

}  // namespace tqx::platform
