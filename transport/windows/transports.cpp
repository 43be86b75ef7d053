// This platform's driver transports, in enumeration order: the cards of the
// kernel driver first, then the virtual cards' pipes.
#include "transport/driver.h"
#include "transport/windows/kernel_driver.h"
#include "transport/windows/pipe_transport.h"

namespace tqx::platform {

std::vector<DriverTransport*> platformTransports() {
    static KernelDriverTransport kernelDriver;
    static PipeTransport pipes;
    return {&kernelDriver, &pipes};
}

}  // namespace tqx::platform
