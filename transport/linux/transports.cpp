// This platform's driver transports, in enumeration order: USB cards first
// (a program that opens card 0 gets the real card when one is plugged in),
// then the virtual cards' sockets.
#include "transport/driver.h"
#include "transport/linux/socket_transport.h"
#include "transport/linux/usb_transport.h"

namespace tqx::platform {

std::vector<DriverTransport*> platformTransports() {
    static UsbTransport usb;
    static SocketTransport sockets;
    return {&usb, &sockets};
}

}  // namespace tqx::platform
