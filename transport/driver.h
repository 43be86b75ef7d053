// The driver contract: the kernel-driver side of the card, as the library
// sees it. Device interfaces of a class are found by enumeration, opened as
// connections, and driver requests are issued on a connection. Each way of
// reaching a card is one peer behind this contract: USB cards over libusb and
// virtual cards on card sockets (transport/linux), the card's kernel driver
// and virtual cards on card pipes (transport/windows), fakes in the tests.
//
// Several transports serve cards side by side. Enumeration lists the
// interfaces of every registered transport in a fixed order: transports in
// registration order, each transport's interfaces in its own stable order. A card's position in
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

// One open driver handle: what DriverTransport::open returns. Every member
// reports a failure as false with the calling thread's last-error value set
// to a Windows system error code (platform/errors.h); a member never throws.
class DriverConnection {
public:
    // Deleting a connection that was not closed closes it as well as it can
    // and reports nothing.
    virtual ~DriverConnection() = default;

    // Issues one driver request and returns only when it has completed.
    //
    // `code` is one of the request codes of wire/packet_layout.h.
    // `in`/`inLength` is the input buffer: for a bulk request its first word
    // is the pipe number, and the driver may write its answer into it for the
    // requests that answer in place (the current ID, the device count).
    // `out`/`outLength` is the output buffer: filled by a read, sent by a
    // write. `*bytesReturned` receives the count of bytes transferred (for a
    // read, the bytes placed in `out`); it may also be written on failure, so
    // a caller reads it only after success. A sample read (pipe 2) may end
    // short of `outLength` once the card has sent nothing for
    // kReadSilenceTimeout; every other request waits at most kAnswerTimeout.
    //
    // Returns true on success. On failure, false with the last-error value:
    //   6    ERROR_INVALID_HANDLE       the connection was closed
    //   998  ERROR_NOACCESS             a null buffer with a non-zero length
    //   87   ERROR_INVALID_PARAMETER    an input buffer too short for its
    //                                   request, or a pipe the request cannot use
    //   1    ERROR_INVALID_FUNCTION     a request code the driver does not know
    //   8    ERROR_NOT_ENOUGH_MEMORY    no memory for the transfer
    //   1167 ERROR_DEVICE_NOT_CONNECTED the card is gone; every later request
    //                                   on this connection fails the same way
    //   121  ERROR_SEM_TIMEOUT          the card did not answer in time; the
    //                                   connection stays usable
    //   995  ERROR_OPERATION_ABORTED    a read ended by a stop
    //   170  ERROR_BUSY                 the card refused the request for now
    //   1117 ERROR_IO_DEVICE, 109 ERROR_BROKEN_PIPE, 31 ERROR_GEN_FAILURE
    //                                   the exchange failed on the way (a
    //                                   garbled answer, a stalled endpoint)
    // or the code the card itself answered with.
    //
    // May be called from several threads at once on one connection; no
    // request waits for another on a different pipe.
    virtual bool control(std::uint32_t code, void* in, std::uint32_t inLength, void* out,
                         std::uint32_t outLength, std::uint32_t* bytesReturned) noexcept = 0;

    // Closes the handle. Returns true when it is closed: the object is then
    // finished and the caller deletes it. Returns false, with the last-error
    // value set, when the handle could not be closed; the connection then
    // stays usable and the close may be tried again. Must not be called while
    // a request on the connection is running.
    virtual bool close() noexcept = 0;
};

// A family of device interfaces reached one way (USB, the card sockets or
// pipes of virtual cards, a test fake): one peer behind this contract.
class DriverTransport {
public:
    virtual ~DriverTransport() = default;

    // Fills `paths` with the present interfaces of `interfaceClass`, in this
    // transport's stable order (for USB: by bus and port; for virtual cards:
    // by card number). Built afresh on every call; nothing is cached. A class
    // other than kCardInterfaceClass lists nothing.
    //
    // Returns true with the list, possibly empty: no card of this kind is not
    // a failure. Returns false with the last-error value set when the list
    // cannot be made (8 ERROR_NOT_ENOUGH_MEMORY, or the system's own code when
    // the bus or the card directory cannot be read); the registry's whole
    // enumeration then fails with it.
    virtual bool enumerate(const Guid& interfaceClass, std::vector<std::string>& paths) = 0;

    // Opens one of the paths this transport listed, for concurrent read and
    // write requests. Returns the connection, or null with the last-error
    // value set:
    //   2    ERROR_FILE_NOT_FOUND       no such interface (any more)
    //   1167 ERROR_DEVICE_NOT_CONNECTED the card went away while opening
    //   5    ERROR_ACCESS_DENIED        the system refuses this user the card,
    //                                   or a virtual card is served by another user
    //   170  ERROR_BUSY                 another program holds the USB card
    //   8    ERROR_NOT_ENOUGH_MEMORY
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
