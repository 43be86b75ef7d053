// Event handles: the platform's event descriptors, passed to callers as
// pointer-sized values.
#include "host/host.h"
#include "platform/events.h"

namespace tqx::host {

namespace {

platform::EventHandle eventOf(Handle handle) noexcept { return reinterpret_cast<platform::EventHandle>(handle); }

}  // namespace

Handle createSystemEvent() noexcept { return reinterpret_cast<Handle>(platform::createEvent()); }

std::int32_t setSystemEvent(Handle event) noexcept { return platform::setEvent(eventOf(event)) ? 1 : 0; }

std::int32_t waitSystemEvent(Handle event, std::int32_t timeoutMs) noexcept {
    return platform::waitEvent(eventOf(event), timeoutMs) == platform::WaitResult::Signalled ? 1 : 0;
}

std::int32_t releaseSystemEvent(Handle event) noexcept { return platform::closeEvent(eventOf(event)) ? 1 : 0; }

}  // namespace tqx::host
