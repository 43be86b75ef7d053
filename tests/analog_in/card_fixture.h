// A fixture for the card-operation tests: one fake card opened through the
// library, the user's directories moved to a temporary place, and short
// descriptions of what went to the driver and into the log, so that a test
// compares whole conversations with the card at once.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TQX5903.h"
#include "core/core.h"
#include "device/device.h"
#include "platform/system.h"
#include "tests/fakes/bad_handles.h"
#include "tests/fakes/scratch_dir.h"
#include "tests/fakes/test_support.h"

namespace tqx::testing {

// "W<pipe> <bytes up to the last nonzero one> (<length>)" for a bulk write,
// "R<pipe> <length>" for a bulk read; anything else by its code.
inline std::string describeWrite(std::int32_t pipe, const std::vector<std::uint8_t>& bytes) {
    std::size_t end = bytes.size();
    while (end > 0 && bytes[end - 1] == 0) --end;
    std::string text = "W";
    text += std::to_string(pipe);
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < end; ++i) {
        text += ' ';
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0xF];
    }
    return text + " (" + std::to_string(bytes.size()) + ")";
}

inline std::string readFrom(std::int32_t pipe, std::uint32_t length) {
    return std::string("R").append(std::to_string(pipe)).append(" ").append(std::to_string(length));
}

inline std::string describe(const Request& r) {
    const bool pipeWord = r.input.size() == 4;  // the pipe as one 32-bit word, nothing more
    if (pipeWord && r.code == wire::kRequestBulkWrite) return describeWrite(r.pipe(), r.written);
    if (pipeWord && r.code == wire::kRequestBulkRead) return readFrom(r.pipe(), r.outLength);
    return "code " + std::to_string(r.code) + " with " + std::to_string(r.input.size()) + " input bytes";
}

// The description of a 512-byte packet whose first bytes are `hex`.
inline std::string wrote(std::int32_t pipe, const std::string& hex) {
    std::vector<std::uint8_t> bytes = hexBytes(hex);
    bytes.resize(wire::kPacketSize, 0);
    return describeWrite(pipe, bytes);
}

// The log as "name|message|code" lines, oldest first.
inline std::vector<std::string> logged() {
    std::vector<std::string> out;
    for (const LogLine& l : logLines()) out.push_back(l.functionName + "|" + l.message + "|" + l.codeText);
    return out;
}

// A device function called with a handle the test chooses. `logs`: its
// failure on a bad handle is documented to leave one log entry.
struct HandleCall {
    const char* name;
    std::function<std::int32_t(void*)> call;
    bool logs;
};

// Calls each of `calls` with each of `handles`: every call returns 0; one
// that logs leaves exactly `entry` ("name|message|code"), the others leave
// no entry and the last-error value as it was.
inline void expectEachRefused(const std::vector<HandleCall>& calls, const BadHandles& handles,
                              const std::string& entry) {
    for (const auto& c : calls) {
        for (const auto& [label, handle] : handles) {
            SCOPED_TRACE(std::string(c.name) + " on " + label);
            core::clearLogForTesting();
            platform::setLastError(42);
            EXPECT_EQ(c.call(handle), 0);
            if (c.logs) {
                EXPECT_EQ(logged(), std::vector<std::string>{entry});
            } else {
                EXPECT_TRUE(logged().empty());
                EXPECT_EQ(platform::lastError(), 42u);
            }
        }
    }
}

class CardTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        driver.addCard(7);
        h = open();
        ASSERT_TRUE(device::isValidDeviceHandle(h));
    }
    void TearDown() override { TQX5903_ReleaseDevice(h); }

    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        for (const Request& r : driver.requests()) out.push_back(describe(r));
        return out;
    }
    // The open card's record (it stays while the handle is open).
    device::DeviceObject& record() const { return *device::findDevice(h).get(); }

    ScratchDir dirs;
    void* h = nullptr;
};

}  // namespace tqx::testing
