#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "TQX5903.h"
#include "core/core.h"
#include "device/device.h"
#include "platform/system.h"
#include "tests/fakes/bad_handles.h"
#include "tests/fakes/test_support.h"

namespace tqx {
namespace {

using testing::DeviceTest;
using testing::hexBytes;

// Every low-level function, called the same way on a given handle.
struct LowLevelCall {
    const char* name;
    std::uint32_t code;
    std::function<std::int32_t(void*)> call;
};

std::vector<LowLevelCall> lowLevelCalls() {
    static std::uint8_t buffer[512];
    static std::uint32_t count;
    return {
        {"BulkRead", wire::kRequestBulkRead, [](void* h) { return BulkRead(h, 3, buffer, 512, &count); }},
        {"BulkWrite", wire::kRequestBulkWrite, [](void* h) { return BulkWrite(h, 1, buffer, 512, &count); }},
        {"SetInterface", wire::kRequestSetInterface, [](void* h) { return SetInterface(h, 0x0100); }},
        {"USB_Reset", wire::kRequestReset, [](void* h) { return USB_Reset(h); }},
        {"TQX5903_ResetDevice", wire::kRequestReset, [](void* h) { return TQX5903_ResetDevice(h); }},
        {"TQX5903_CreateLowFile", wire::kRequestCreateLowFile, [](void* h) { return TQX5903_CreateLowFile(h); }},
        {"TQX5903_CloseLowFile", wire::kRequestCloseLowFile, [](void* h) { return TQX5903_CloseLowFile(h); }},
    };
}

TEST_F(DeviceTest, InvalidHandlesAreRefusedWithoutARequestOrALogEntry) {
    driver.addCard(5);
    void* released = open();
    ASSERT_EQ(TQX5903_ReleaseDevice(released), 1);
    void* live = open();

    const testing::BadHandles handles(released, {{"inside a live record", static_cast<char*>(live) + 1}});
    driver.clearRequests();
    platform::setLastError(42);
    for (const auto& [label, h] : handles) {
        for (const auto& c : lowLevelCalls()) EXPECT_EQ(c.call(h), 0) << c.name << " on " << label;
        EXPECT_FALSE(device::isValidDeviceHandle(h)) << label;
    }
    EXPECT_TRUE(driver.requests().empty());
    EXPECT_EQ(core::logSize(), 0u);
    EXPECT_EQ(platform::lastError(), 42u);
    EXPECT_EQ(TQX5903_ReleaseDevice(live), 1);
}

TEST_F(DeviceTest, EachLowLevelCallIssuesExactlyOneRequestWithItsInput) {
    driver.addCard(5);
    void* h = open();
    const std::pair<const char*, std::string> inputs[] = {
        {"BulkRead", "03 00 00 00"},  {"BulkWrite", "01 00 00 00"}, {"SetInterface", "00 01"},
        {"USB_Reset", ""},            {"TQX5903_ResetDevice", ""},  {"TQX5903_CreateLowFile", ""},
        {"TQX5903_CloseLowFile", ""},
    };
    const auto calls = lowLevelCalls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        driver.clearRequests();
        EXPECT_EQ(calls[i].call(h), 1) << calls[i].name;
        const auto requests = driver.requests();
        ASSERT_EQ(requests.size(), 1u) << calls[i].name;
        EXPECT_EQ(requests[0].code, calls[i].code) << calls[i].name;
        EXPECT_EQ(requests[0].input, hexBytes(inputs[i].second)) << calls[i].name;
    }
    EXPECT_EQ(TQX5903_ReleaseDevice(h), 1);
}

TEST_F(DeviceTest, FailedRequestsReturnZeroLeaveTheDriversCodeAndLogNothing) {
    driver.addCard(5);
    void* h = open();
    for (const auto& c : lowLevelCalls()) {
        driver.clearRequests();
        driver.failNthRequest(0, 1167);
        platform::setLastError(0);
        EXPECT_EQ(c.call(h), 0) << c.name;
        EXPECT_EQ(driver.requests().size(), 1u) << c.name << ": no retry";
        char out[128];
        EXPECT_EQ(TQX5903_GetLastErrorEx(c.name, out), 1167u) << c.name;
    }
    EXPECT_EQ(core::logSize(), 0u);
    EXPECT_EQ(TQX5903_ReleaseDevice(h), 1);
}

TEST_F(DeviceTest, BulkTransfersPassPipeBufferLengthAndCountThrough) {
    driver.addCard(200, 0x000101);
    void* h = open();

    std::uint8_t status[512] = {};
    std::uint32_t count = 0;
    ASSERT_EQ(BulkRead(h, 3, status, 512, &count), 1);
    EXPECT_EQ(count, 512u);
    EXPECT_EQ(status[17], 200);
    EXPECT_EQ(driver.requests().at(0).outLength, 512u);

    // Pipe numbers are not limited by the library.
    std::uint8_t bytes[7] = {1, 2, 3, 4, 5, 6, 7};
    for (std::int32_t pipe : {4, -1, 0x7FFFFFFF}) {
        driver.clearRequests();
        EXPECT_EQ(BulkWrite(h, pipe, bytes, sizeof bytes, &count), 1);
        const auto r = driver.requests().at(0);
        EXPECT_EQ(r.pipe(), pipe);
        EXPECT_EQ(r.written, std::vector<std::uint8_t>(bytes, bytes + 7));
        EXPECT_EQ(count, 7u);
    }

    // A missing count word is not the caller's crash; a missing buffer fails
    // like a driver that cannot reach it.
    EXPECT_EQ(BulkRead(h, 3, status, 512, nullptr), 1);
    driver.clearRequests();
    EXPECT_EQ(BulkRead(h, 2, nullptr, 16, &count), 0);
    EXPECT_EQ(platform::lastError(), 998u);
    EXPECT_TRUE(driver.requests().empty());
    EXPECT_EQ(BulkRead(h, 2, nullptr, 0, &count), 1) << "an empty transfer needs no buffer";
    EXPECT_EQ(TQX5903_ReleaseDevice(h), 1);
}

TEST(StatusBlock, DecodesCountersInputsIdentityAndFirmware) {
    device::StatusBlock b;
    const auto put = [&](std::size_t at, const std::string& hex) {
        const auto bytes = hexBytes(hex);
        std::copy(bytes.begin(), bytes.end(), b.bytes.begin() + static_cast<std::ptrdiff_t>(at));
    };
    put(0, "81 02");
    put(2, "01 02 00 00");
    put(6, "00 00 00 80");
    put(10, "FF FF FF FF");
    put(17, "C8 01 01 00");
    EXPECT_EQ(b.counter(0), 513u);
    EXPECT_EQ(b.counter(1), 2147483648u);
    EXPECT_EQ(b.counter(2), 0xFFFFFFFFu);
    EXPECT_EQ(b.physicalId(), 200);
    EXPECT_EQ(b.firmwareVersion(), 257u);
    put(18, "00 00 01");
    EXPECT_EQ(b.firmwareVersion(), 65536u);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(b.digitalInput(k), k == 0 || k == 7 || k == 9) << k;
}

TEST_F(DeviceTest, PhysicalIdComesFromTheSecondOfTwoStatusReads) {
    driver.addCard(200);
    void* h = open();
    EXPECT_EQ(device::readPhysicalId(h), 200);
    EXPECT_EQ(driver.requests().size(), 2u);

    for (std::size_t failing : {0u, 1u}) {
        driver.clearRequests();
        driver.failNthRequest(failing, 31);
        EXPECT_EQ(device::readPhysicalId(h), -1);
        EXPECT_EQ(driver.requests().size(), failing + 1);
    }
    EXPECT_EQ(device::readPhysicalId(nullptr), -1);
    EXPECT_EQ(core::logSize(), 0u);
    EXPECT_EQ(TQX5903_ReleaseDevice(h), 1);
}

}  // namespace
}  // namespace tqx
