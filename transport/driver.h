// The kernel-driver side of the card, as the library sees it: device
// interfaces of a class found by enumeration, opened as connections, and
// control requests issued on a connection.
//
// Several transports may serve cards side by side (the virtual card's local
// sockets, a USB transport later). Enumeration lists the interfaces of every
// registered transport in a fixed order: transports in registration order,
// each transport's interfaces in its own stable order. A card's position in
// that list is its logical ID.
//
// Thread safety: every operation may be called from any thread. Requests on
// one connection may be outstanding on several threads at once, and no request
// waits for another one to finish (a read waiting on one pipe must not hold up
// a write on another). A connection must not be closed while a request on it
// is running.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tqx::platform {

// A device-interface class identifier.
struct Guid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::array<std::uint8_t, 8> data4;
    friend bool operator==(const Guid&, const Guid&) = default;
};

// The device-interface class of the card: the one the library asks the
// transports for, and the only one they list.
inline constexpr Guid kCardInterfaceClass = {
    0x7C4A5903, 0xB1D6, 0x4E27, {0x8F, 0x3A, 0x26, 0xD9, 0x0C, 0x5E, 0x71, 0xB4}};

// How long a request waits for a card that has stopped answering. A card
// answers a command or a status read at once, and ends a sample read by itself
// after 1000 ms without samples; a request past its bound fails with 121
// (ERROR_SEM_TIMEOUT) and the handle stays usable for the next request.
inline constexpr std::chrono::milliseconds kAnswerTimeout{500};
// A sample read fails once no byte has arrived for this long.
inline constexpr std::chrono::milliseconds kReadSilenceTimeout{1500};

// One open driver handle.
class DriverConnection {
public:
    virtual ~DriverConnection() = default;

    // Issues one control request and returns only when the driver has
    // completed it. `in`/`inLength` is the input buffer (the driver may write
    // its answer into it for the "neither" requests), `out`/`outLength` the
    // output buffer (read into by reads, the bytes to send for writes).
    // *bytesReturned receives the transferred count; it may be written on
    // failure too. Returns true on success; on failure returns false and
    // leaves the error code as the calling thread's last-error value
    // (1167 when the card is gone, 995 when a read was ended by a stop, ...).
    virtual bool control(std::uint32_t code, void* in, std::uint32_t inLength, void* out,
                         std::uint32_t outLength, std::uint32_t* bytesReturned) noexcept = 0;

    // Closes the handle. Returns false, with the last-error value set, when
    // the handle could not be closed; the connection then stays usable and the
    // close may be tried again. After a true result the object is finished
    // and the caller deletes it; deleting a connection that was not closed
    // closes it as well as it can.
    virtual bool close() noexcept = 0;
};

// A family of device interfaces reached one way (sockets, USB, a test fake).
class DriverTransport {
public:
    virtual ~DriverTransport() = default;

    // Paths of the present interfaces of the class, in this transport's
    // stable order. Built afresh on every call; nothing is cached. Returns
    // false with the last-error value set when the list cannot be made.
    virtual bool enumerate(const Guid& interfaceClass, std::vector<std::string>& paths) = 0;

    // Opens one of the paths this transport listed, for concurrent read and
    // write requests. Null with the last-error value set on failure.
    virtual std::unique_ptr<DriverConnection> open(const std::string& path) = 0;
};

// The transports of this process, in enumeration order.
class DriverRegistry {
public:
    // The process-wide registry, holding this platform's real transports.
    static DriverRegistry& instance();

    // Lists the interfaces of every transport, in order. The N-th entry is
    // the interface at logical position N.
    struct Entry {
        DriverTransport* transport;
        std::string path;
    };
    bool enumerate(const Guid& interfaceClass, std::vector<Entry>& entries);

    // Test seams: replace the transports, and restore the platform's own.
    // Not safe against a concurrent enumeration.
    void overrideTransports(std::vector<DriverTransport*> transports);
    void restoreTransports();

private:
    DriverRegistry();
    std::vector<DriverTransport*> transports_;
    std::vector<DriverTransport*> platformTransports_;
};

// The platform's own transports, in order; defined by each platform.
std::vector<DriverTransport*> platformTransports();

}  // namespace tqx::platform
