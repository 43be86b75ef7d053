// Console keys: the terminal of standard input (platform/console.h).
#include "host/host.h"
#include "platform/console.h"

namespace tqx::host {

std::int32_t kbhit() noexcept { return platform::keyWaiting() ? 1 : 0; }

std::int32_t getch() noexcept { return platform::readKey(); }

}  // namespace tqx::host
