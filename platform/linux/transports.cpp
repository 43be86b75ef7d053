// This platform's driver transports, in enumeration order.
#include "platform/driver.h"

namespace tqx::platform {

std::vector<DriverTransport*> platformTransports() { return {}; }

}  // namespace tqx::platform
