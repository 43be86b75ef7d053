/*
 * Merges the interface paths that several transports report into one list, in transport order,
 * pairing each path with the transport that reported it. The transport list can be swapped and
 * later put back from a copy taken at construction.
 */
#include "transport/driver.h"

namespace tqx::platform {

DriverRegistry& DriverRegistry::instance() {
    static DriverRegistry registry;
    return registry;
}

// Members initialize in declaration order, so transports_ must be declared before
// platformTransports_, which copies it.
DriverRegistry::DriverRegistry() : transports_(platformTransports()), platformTransports_(transports_) {}

bool DriverRegistry::enumerate(const Guid& interfaceClass, std::vector<Entry>& entries) {
    entries.clear();
    std::vector<std::string> paths;
    for (DriverTransport* transport : transports_) {
        paths.clear();
        // One failing transport ends the whole search; entries from earlier transports stay in the
        // list.
        if (!transport->enumerate(interfaceClass, paths)) return false;
        for (auto& path : paths) entries.push_back({transport, std::move(path)});
    }
    return true;
}

void DriverRegistry::overrideTransports(std::vector<DriverTransport*> transports) {
    transports_ = std::move(transports);
}

void DriverRegistry::restoreTransports() { transports_ = platformTransports_; }

}  // namespace tqx::platform
