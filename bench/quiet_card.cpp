#include "bench/quiet_card.h"

#include <cstring>

#include "wire/packet_layout.h"
#include "transport/driver.h"

namespace tqx::bench {

namespace {

// The physical ID the card reports in its status block.
constexpr std::uint8_t kPhysicalId = 3;
constexpr std::size_t kPhysicalIdOffset = 17;

class QuietConnection final : public platform::DriverConnection {
public:
    bool control(std::uint32_t code, void* in, std::uint32_t inLength, void* out, std::uint32_t outLength,
                 std::uint32_t* bytesReturned) noexcept override {
        *bytesReturned = 0;
        switch (code) {
        case wire::kRequestCurrentId:
        case wire::kRequestDeviceCount:
            // Both answer in their 32-bit input word: logical ID 0, one card.
            if (in != nullptr && inLength >= 4) {
                const std::uint32_t answer = code == wire::kRequestDeviceCount ? 1 : 0;
                std::memcpy(in, &answer, sizeof answer);
            }
            return true;
        case wire::kRequestBulkRead: {
            std::uint32_t pipe = 0;
            if (in != nullptr && inLength >= 4) std::memcpy(&pipe, in, sizeof pipe);
            if (pipe == static_cast<std::uint32_t>(wire::kPipeStatus) && out != nullptr) {
                std::memset(out, 0, outLength);
                if (outLength > kPhysicalIdOffset) static_cast<std::uint8_t*>(out)[kPhysicalIdOffset] = kPhysicalId;
            }
            *bytesReturned = outLength;
            return true;
        }
        case wire::kRequestBulkWrite:
            *bytesReturned = outLength;
            return true;
        default:
            return true;
        }
    }
    bool close() noexcept override { return true; }
};

}  // namespace

struct QuietCardScope::Transport final : platform::DriverTransport {
    bool enumerate(const platform::Guid&, std::vector<std::string>& paths) override {
        paths = {"quiet-card"};
        return true;
    }
    std::unique_ptr<platform::DriverConnection> open(const std::string&) override {
        return std::make_unique<QuietConnection>();
    }
};

QuietCardScope::QuietCardScope() : transport_(std::make_unique<Transport>()) {
    platform::DriverRegistry::instance().overrideTransports({transport_.get()});
    TQX5903_HANDLE h = TQX5903_CreateDevice(0);
    if (h != nullptr && h != TQX5903_INVALID_HANDLE) handle = h;
}

QuietCardScope::~QuietCardScope() {
    if (handle != nullptr) TQX5903_ReleaseDevice(handle);
    platform::DriverRegistry::instance().restoreTransports();
}

}  // namespace tqx::bench
