// A recording fake of the card's kernel driver, installed in place of the
// platform's transports for the life of the object.
//
// It answers like a card would: status reads return each card's status
// block (physical ID at byte 17, firmware at 18-20), kRequestCurrentId its
// logical ID, kRequestDeviceCount the number of cards, writes succeed, sample
// reads fill the buffer. Every request is recorded (code, input bytes, the
// bytes written, output length, which card), and any chosen request can be
// made to fail with a chosen error code. Safe to use from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/driver.h"

namespace tqx::testing {

struct Request {
    int card = -1;               // logical position of the card it went to
    std::uint32_t code = 0;
    std::vector<std::uint8_t> input;   // input buffer as given
    std::vector<std::uint8_t> written; // for kRequestBulkWrite: the bytes sent
    std::uint32_t outLength = 0;
    std::int32_t pipe() const;   // the pipe word of a bulk request, else -1
};

// What the fake does with a request: succeed (optionally with a byte count)
// or fail with an error code.
struct Outcome {
    bool ok = true;
    std::uint32_t error = 0;
    std::int64_t bytesReturned = -1;  // -1: the full length
};

struct FakeCard {
    std::array<std::uint8_t, 512> status{};  // the status block it returns
    std::uint32_t logicalIdAnswer = 0;       // written by kRequestCurrentId
    bool present = true;
    // Optional handler for sample reads (pipe 2): fills `out` and returns
    // the outcome. Runs without the fake's lock held, so it may block.
    std::function<Outcome(void* out, std::uint32_t length)> onSampleRead;

    void setPhysicalId(std::uint8_t id) { status[17] = id; }
    void setFirmware(std::uint32_t v) {
        status[18] = v & 0xFF; status[19] = (v >> 8) & 0xFF; status[20] = (v >> 16) & 0xFF;
    }
};

class FakeDriver : public platform::DriverTransport {
public:
    FakeDriver();   // installs itself as the only transport
    ~FakeDriver() override;  // restores the platform's transports

    // Adds a card at the next logical position and returns it.
    FakeCard& addCard(std::uint8_t physicalId, std::uint32_t firmware = 0x010000);
    FakeCard& card(int position);
    std::uint32_t deviceCountAnswer = 0xFFFFFFFF;  // kRequestDeviceCount; all ones: number of cards

    // Every request so far, in order, and a reset of that record.
    std::vector<Request> requests() const;
    std::vector<Request> requestsWithCode(std::uint32_t code) const;
    void clearRequests();

    // Makes the n-th request from now (0-based, all requests counted) fail.
    void failNthRequest(std::size_t n, std::uint32_t error);
    // Makes every request for which `match` holds fail (times < 0: always).
    void failWhen(std::function<bool(const Request&)> match, std::uint32_t error, int times = -1);
    void failWrites(std::int32_t pipe, std::uint32_t error, int times = -1);
    void failReads(std::int32_t pipe, std::uint32_t error, int times = -1);
    void clearFailures();

    // Opening, closing and listing.
    void failOpen(int position, std::uint32_t error);
    void failClose(std::uint32_t error, int times = 1);
    void failEnumeration(std::uint32_t error);
    int opens() const;
    int closes() const;
    int openConnections() const;  // opened and not yet closed
    int enumerations() const;

    // DriverTransport
    bool enumerate(const platform::Guid& interfaceClass, std::vector<std::string>& paths) override;
    std::unique_ptr<platform::DriverConnection> open(const std::string& path) override;

private:
    class Connection;
    struct Failure {
        std::function<bool(const Request&)> match;
        std::uint32_t error;
        int times;
    };
    bool handle(int card, std::uint32_t code, void* in, std::uint32_t inLength, void* out,
                std::uint32_t outLength, std::uint32_t* bytesReturned);
    bool closeConnection();

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<FakeCard>> cards_;
    std::vector<Request> requests_;
    std::vector<Failure> failures_;
    std::map<std::size_t, std::uint32_t> nthFailures_;  // absolute request index -> error
    std::map<int, std::uint32_t> openFailures_;
    std::uint32_t enumerationFailure_ = 0;
    std::uint32_t closeFailure_ = 0;
    int closeFailureTimes_ = 0;
    int opens_ = 0;
    int closes_ = 0;
    int enumerations_ = 0;
};

}  // namespace tqx::testing
