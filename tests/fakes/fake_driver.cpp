#include "tests/fakes/fake_driver.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "wire/packet_layout.h"
#include "platform/errors.h"
#include "platform/system.h"

namespace tqx::testing {

std::int32_t Request::pipe() const {
    if ((code != wire::kRequestBulkRead && code != wire::kRequestBulkWrite) || input.size() < 4) return -1;
    std::int32_t v = 0;
    std::memcpy(&v, input.data(), 4);
    return v;
}

class FakeDriver::Connection : public platform::DriverConnection {
public:
    Connection(FakeDriver& driver, int card) : driver_(driver), card_(card) {}
    bool control(std::uint32_t code, void* in, std::uint32_t inLength, void* out, std::uint32_t outLength,
                 std::uint32_t* bytesReturned) noexcept override {
        return driver_.handle(card_, code, in, inLength, out, outLength, bytesReturned);
    }
    bool close() noexcept override { return driver_.closeConnection(); }

private:
    FakeDriver& driver_;
    int card_;
};

FakeDriver::FakeDriver() { platform::DriverRegistry::instance().overrideTransports({this}); }

FakeDriver::~FakeDriver() { platform::DriverRegistry::instance().restoreTransports(); }

FakeCard& FakeDriver::addCard(std::uint8_t physicalId, std::uint32_t firmware) {
    std::lock_guard lock(mutex_);
    auto card = std::make_unique<FakeCard>();
    card->setPhysicalId(physicalId);
    card->setFirmware(firmware);
    card->logicalIdAnswer = static_cast<std::uint32_t>(cards_.size());
    cards_.push_back(std::move(card));
    return *cards_.back();
}

FakeCard& FakeDriver::card(int position) {
    std::lock_guard lock(mutex_);
    return *cards_.at(static_cast<std::size_t>(position));
}

std::vector<Request> FakeDriver::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<Request> FakeDriver::requestsWithCode(std::uint32_t code) const {
    std::lock_guard lock(mutex_);
    std::vector<Request> out;
    for (const auto& r : requests_)
        if (r.code == code) out.push_back(r);
    return out;
}

void FakeDriver::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    nthFailures_.clear();
}

void FakeDriver::failNthRequest(std::size_t n, std::uint32_t error) {
    std::lock_guard lock(mutex_);
    nthFailures_[requests_.size() + n] = error;
}

void FakeDriver::failWhen(std::function<bool(const Request&)> match, std::uint32_t error, int times) {
    std::lock_guard lock(mutex_);
    failures_.push_back({std::move(match), error, times});
}

void FakeDriver::failWrites(std::int32_t pipe, std::uint32_t error, int times) {
    failWhen([pipe](const Request& r) { return r.code == wire::kRequestBulkWrite && r.pipe() == pipe; }, error,
             times);
}

void FakeDriver::failReads(std::int32_t pipe, std::uint32_t error, int times) {
    failWhen([pipe](const Request& r) { return r.code == wire::kRequestBulkRead && r.pipe() == pipe; }, error,
             times);
}

void FakeDriver::clearFailures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
    nthFailures_.clear();
    openFailures_.clear();
    enumerationFailure_ = 0;
    closeFailureTimes_ = 0;
}

void FakeDriver::failOpen(int position, std::uint32_t error) {
    std::lock_guard lock(mutex_);
    openFailures_[position] = error;
}

void FakeDriver::failClose(std::uint32_t error, int times) {
    std::lock_guard lock(mutex_);
    closeFailure_ = error;
    closeFailureTimes_ = times;
}

void FakeDriver::failEnumeration(std::uint32_t error) {
    std::lock_guard lock(mutex_);
    enumerationFailure_ = error;
}

int FakeDriver::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}
int FakeDriver::closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
}
int FakeDriver::openConnections() const {
    std::lock_guard lock(mutex_);
    return opens_ - closes_;
}
int FakeDriver::enumerations() const {
    std::lock_guard lock(mutex_);
    return enumerations_;
}

bool FakeDriver::enumerate(const platform::Guid&, std::vector<std::string>& paths) {
    std::lock_guard lock(mutex_);
    ++enumerations_;
    if (enumerationFailure_ != 0) {
        platform::setLastError(enumerationFailure_);
        return false;
    }
    for (std::size_t i = 0; i < cards_.size(); ++i)
        if (cards_[i]->present) paths.push_back("fake:" + std::to_string(i));
    return true;
}

std::unique_ptr<platform::DriverConnection> FakeDriver::open(const std::string& path) {
    const int card = std::stoi(path.substr(5));
    std::lock_guard lock(mutex_);
    // The position an open fails at is the logical position in the list.
    int position = 0;
    for (int i = 0; i < card; ++i) position += cards_[static_cast<std::size_t>(i)]->present ? 1 : 0;
    if (auto it = openFailures_.find(position); it != openFailures_.end()) {
        platform::setLastError(it->second);
        return nullptr;
    }
    ++opens_;
    return std::make_unique<Connection>(*this, card);
}

bool FakeDriver::closeConnection() {
    std::lock_guard lock(mutex_);
    if (closeFailureTimes_ != 0) {
        if (closeFailureTimes_ > 0) --closeFailureTimes_;
        platform::setLastError(closeFailure_);
        return false;
    }
    ++closes_;
    return true;
}

bool FakeDriver::handle(int card, std::uint32_t code, void* in, std::uint32_t inLength, void* out,
                        std::uint32_t outLength, std::uint32_t* bytesReturned) {
    Request request;
    request.card = card;
    request.code = code;
    if (in != nullptr) request.input.assign(static_cast<std::uint8_t*>(in), static_cast<std::uint8_t*>(in) + inLength);
    request.outLength = outLength;
    if (code == wire::kRequestBulkWrite && out != nullptr)
        request.written.assign(static_cast<std::uint8_t*>(out), static_cast<std::uint8_t*>(out) + outLength);

    std::function<Outcome(void*, std::uint32_t)> sampleHandler;
    std::uint32_t failure = 0;
    FakeCard* target = nullptr;
    std::size_t cardCount = 0;
    {
        std::lock_guard lock(mutex_);
        const std::size_t index = requests_.size();
        requests_.push_back(request);
        if (auto it = nthFailures_.find(index); it != nthFailures_.end()) failure = it->second;
        for (auto& f : failures_) {
            if (failure == 0 && f.times != 0 && f.match(request)) {
                failure = f.error;
                if (f.times > 0) --f.times;
            }
        }
        target = cards_.at(static_cast<std::size_t>(card)).get();
        for (const auto& c : cards_) cardCount += c->present ? 1 : 0;
        if (code == wire::kRequestBulkRead && request.pipe() == wire::kPipeSamples) sampleHandler = target->onSampleRead;
    }
    if (failure != 0) {
        *bytesReturned = 0;
        platform::setLastError(failure);
        return false;
    }

    switch (code) {
        case wire::kRequestBulkRead: {
            if (request.pipe() == wire::kPipeStatus) {
                std::lock_guard lock(mutex_);
                std::memcpy(out, target->status.data(), std::min<std::size_t>(outLength, 512));
                *bytesReturned = outLength;
                return true;
            }
            if (sampleHandler) {
                const Outcome o = sampleHandler(out, outLength);
                *bytesReturned = o.bytesReturned < 0 ? outLength : static_cast<std::uint32_t>(o.bytesReturned);
                if (!o.ok) platform::setLastError(o.error);
                return o.ok;
            }
            auto* words = static_cast<std::uint8_t*>(out);
            for (std::uint32_t i = 0; i < outLength; ++i) words[i] = static_cast<std::uint8_t>(i);
            *bytesReturned = outLength;
            return true;
        }
        case wire::kRequestBulkWrite:
            *bytesReturned = outLength;
            return true;
        case wire::kRequestCurrentId: {
            std::uint32_t v = target->logicalIdAnswer;
            if (in != nullptr && inLength >= 4) std::memcpy(in, &v, 4);
            return true;
        }
        case wire::kRequestDeviceCount: {
            std::uint32_t v = deviceCountAnswer == 0xFFFFFFFF ? static_cast<std::uint32_t>(cardCount) : deviceCountAnswer;
            if (in != nullptr && inLength >= 4) std::memcpy(in, &v, 4);
            return true;
        }
        default:
            return true;
    }
}

}  // namespace tqx::testing
