#include <gtest/gtest.h>

#include <string>

#include "TQX5903.h"
#include "core/core.h"
#include "device/device.h"
#include "platform/system.h"
#include "tests/fakes/test_support.h"
#include "core/messages.h"

namespace tqx {
namespace {

using testing::DeviceTest;
using testing::hexBytes;
using testing::logLines;
using testing::Request;

const std::string kGbkInvalidHandle{messages::kDeviceHandleInvalidGbk};
const std::string kNoDrivers{messages::kNoDrivers};

std::vector<std::uint8_t> configurationPacket() {
    std::vector<std::uint8_t> p(512, 0);
    p[0] = 0x01;
    p[1] = 0x1F;
    p[3] = 0x10;
    return p;
}

// A compact description of a request: "W1" write on pipe 1, "R3" status
// read, "SI" set interface, "ID" current ID, "N" device count, with the card.
std::string describe(const std::vector<Request>& requests) {
    std::string out;
    for (const auto& r : requests) {
        if (!out.empty()) out += ' ';
        switch (r.code) {
            case wire::kRequestBulkWrite: out += 'W'; out += std::to_string(r.pipe()); break;
            case wire::kRequestBulkRead: out += 'R'; out += std::to_string(r.pipe()); break;
            case wire::kRequestSetInterface: out += "SI"; break;
            case wire::kRequestCurrentId: out += "ID"; break;
            case wire::kRequestDeviceCount: out += "N"; break;
            default: out += "?"; break;
        }
        out += '@';
        out += std::to_string(r.card);
    }
    return out;
}

TEST_F(DeviceTest, CreateDeviceSendsTheConfigurationAndGivesAWorkingHandle) {
    driver.addCard(5);
    driver.addCard(3);
    void* h = TQX5903_CreateDevice(1);
    ASSERT_TRUE(device::isValidDeviceHandle(h));
    const auto requests = driver.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(describe(requests), "W1@1");
    EXPECT_EQ(requests[0].written, configurationPacket());
    EXPECT_EQ(core::logSize(), 0u);

    // Opening the same card twice gives two independent handles.
    void* again = TQX5903_CreateDevice(1);
    ASSERT_TRUE(device::isValidDeviceHandle(again));
    EXPECT_NE(again, h);
    EXPECT_EQ(TQX5903_ReleaseDevice(h), 1);
    EXPECT_FALSE(device::isValidDeviceHandle(h));
    EXPECT_TRUE(device::isValidDeviceHandle(again));
    EXPECT_EQ(TQX5903_ReleaseDevice(again), 1);
    EXPECT_EQ(driver.openConnections(), 0);
}

TEST_F(DeviceTest, CreateDeviceFailures) {
    driver.addCard(5);
    for (std::int32_t position : {1, -1, 32, 1000}) {
        core::clearLogForTesting();
        EXPECT_EQ(TQX5903_CreateDevice(position), TQX5903_INVALID_HANDLE) << position;
        const auto lines = logLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].functionName, "TQX5903_CreateDevice");
        EXPECT_EQ(lines[0].message, kNoDrivers);
        EXPECT_EQ(lines[0].codeText, "1(Dec)");
    }

    core::clearLogForTesting();
    driver.failOpen(0, 5);
    EXPECT_EQ(TQX5903_CreateDevice(0), TQX5903_INVALID_HANDLE);
    EXPECT_EQ(logLines().at(0).message, kNoDrivers);
    driver.clearFailures();

    core::clearLogForTesting();
    driver.failEnumeration(8);
    EXPECT_EQ(TQX5903_CreateDevice(0), TQX5903_INVALID_HANDLE);
    EXPECT_EQ(logLines().at(0).message, kNoDrivers);
    driver.clearFailures();

    // A card that refuses its configuration gives 0 and is closed again.
    core::clearLogForTesting();
    driver.failWrites(1, 31, 1);
    EXPECT_EQ(TQX5903_CreateDevice(0), nullptr);
    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, kGbkInvalidHandle);
    EXPECT_EQ(lines[0].functionName, "TQX5903_CreateDevice");
    EXPECT_EQ(driver.openConnections(), 0);
    char out[128];
    EXPECT_EQ(TQX5903_GetLastErrorEx("TQX5903_CreateDevice", out), 1u);
    EXPECT_EQ(std::string(out), kGbkInvalidHandle + "[TQX5903_CreateDevice]");
}

TEST_F(DeviceTest, SearchByPhysicalIdOpensConfiguresReadsAndReleasesTheCardsOnTheWay) {
    driver.addCard(5);
    driver.addCard(3);
    driver.addCard(7);
    void* h = TQX5903_CreateDeviceEx(3);
    ASSERT_TRUE(device::isValidDeviceHandle(h));
    EXPECT_EQ(describe(driver.requests()), "W1@0 R3@0 R3@0 W1@1 R3@1 R3@1 SI@1");
    EXPECT_EQ(driver.requestsWithCode(wire::kRequestSetInterface).at(0).input, hexBytes("00 01"));
    EXPECT_EQ(driver.openConnections(), 1) << "the card with ID 5 was released";
    EXPECT_EQ(core::logSize(), 0u);
    int lgc = -1, phys = -1;
    ASSERT_EQ(TQX5903_GetDeviceCurrentID(h, &lgc, &phys), 1);
    EXPECT_EQ(lgc, 1);
    EXPECT_EQ(phys, 3);
    EXPECT_EQ(TQX5903_ReleaseDevice(h), 1);
}

struct SearchCase {
    std::int32_t wanted;
    std::uint8_t firstCardId;
    bool found;
    const char* requests;
};

TEST_F(DeviceTest, SixteenAndAboveLookAtTheFirstCardOnly) {
    const SearchCase cases[] = {
        {16, 15, true, "W1@0 R3@0 R3@0 SI@0"},
        {16, 3, false, "W1@0 R3@0 R3@0"},
        {17, 15, false, "W1@0 R3@0 R3@0"},
        {255, 15, false, "W1@0 R3@0 R3@0"},
    };
    for (const auto& c : cases) {
        testing::FakeDriver local;
        local.addCard(c.firstCardId);
        local.addCard(15);
        core::clearLogForTesting();
        void* h = TQX5903_CreateDeviceEx(c.wanted);
        EXPECT_EQ(describe(local.requests()), c.requests) << c.wanted;
        if (c.found) {
            EXPECT_TRUE(device::isValidDeviceHandle(h));
            EXPECT_EQ(core::logSize(), 0u);
            TQX5903_ReleaseDevice(h);
        } else {
            EXPECT_EQ(h, TQX5903_INVALID_HANDLE);
            const auto lines = logLines();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].functionName, "TQX5903_CreateDeviceEx");
            EXPECT_EQ(lines[0].message,
                      "the device that the physical ID is " + std::to_string(c.wanted) + " don't exist");
        }
        EXPECT_EQ(local.openConnections(), 0 + (c.found ? 0 : 0));
    }
}

TEST_F(DeviceTest, SearchOnAnEmptySystemLeaves33Entries) {
    EXPECT_EQ(TQX5903_CreateDeviceEx(3), TQX5903_INVALID_HANDLE);
    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 33u);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(lines[i].message, kNoDrivers);
    EXPECT_EQ(lines[32].message, "the device that the physical ID is 3 don't exist");
    EXPECT_EQ(driver.enumerations(), 32);

    core::clearLogForTesting();
    EXPECT_EQ(TQX5903_CreateDeviceEx(-7), TQX5903_INVALID_HANDLE);
    EXPECT_EQ(logLines().back().message, "the device that the physical ID is -7 don't exist");
}

TEST_F(DeviceTest, RefusedInterfaceSelectionShowsTheBoxAndReleasesTheCard) {
    driver.addCard(4);
    driver.failWhen([](const Request& r) { return r.code == wire::kRequestSetInterface; }, 31);
    EXPECT_EQ(TQX5903_CreateDeviceEx(4), TQX5903_INVALID_HANDLE);
    EXPECT_EQ(core::logSize(), 0u);
    const auto shown = boxes.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], std::string("[").append(core::applicationKey()) + "] USB device is invalid, reset the Windows System, please");
    EXPECT_EQ(driver.openConnections(), 0);
}

TEST_F(DeviceTest, ReleaseKeepsTheHandleWhenTheDriverHandleDoesNotClose) {
    driver.addCard(5);
    void* h = open();
    driver.failClose(6, 1);
    EXPECT_EQ(TQX5903_ReleaseDevice(h), 0);
    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].functionName, "TQX5903_ReleaseDevice");
    EXPECT_EQ(lines[0].message, messages::kDeviceHandleInvalid);
    EXPECT_TRUE(device::isValidDeviceHandle(h));
    EXPECT_EQ(TQX5903_GetDeviceCount(h), 1) << "the handle still works";
    EXPECT_EQ(TQX5903_ReleaseDevice(h), 1);
    EXPECT_EQ(TQX5903_ReleaseDevice(h), 0) << "released handles are refused";
    EXPECT_EQ(TQX5903_ReleaseDevice(nullptr), 0);
    EXPECT_EQ(TQX5903_ReleaseDevice(TQX5903_INVALID_HANDLE), 0);
    EXPECT_EQ(core::logSize(), 1u);
}

TEST_F(DeviceTest, VersionCountAndIdentityQueries) {
    driver.addCard(9, 0x000101).logicalIdAnswer = 4;
    driver.addCard(2);
    void* h = open();

    std::uint32_t firmware = 0, fixed = 0;
    ASSERT_EQ(TQX5903_GetDevVersion(h, &firmware, &fixed), 1);
    EXPECT_EQ(firmware, 257u);
    EXPECT_EQ(fixed, 0x06010100u);
    EXPECT_EQ(TQX5903_GetDevVersion(h, nullptr, nullptr), 1);
    EXPECT_EQ(describe(driver.requests()), "R3@0 R3@0");

    driver.clearRequests();
    EXPECT_EQ(TQX5903_GetDeviceCount(h), 2);
    driver.deviceCountAnswer = 7;
    EXPECT_EQ(TQX5903_GetDeviceCount(h), 7);
    EXPECT_EQ(describe(driver.requests()), "N@0 N@0");

    driver.clearRequests();
    EXPECT_EQ(TQX5903_GetDeviceCurrentID(h, nullptr, nullptr), 1);
    EXPECT_EQ(describe(driver.requests()), "ID@0 R3@0 R3@0");
    EXPECT_EQ(driver.requests()[0].input.size(), 4u);
    EXPECT_EQ(core::logSize(), 0u);
    EXPECT_EQ(TQX5903_ReleaseDevice(h), 1);
}

TEST_F(DeviceTest, QueryFailuresAndWhatTheyLog) {
    driver.addCard(9).logicalIdAnswer = 4;
    void* h = open();
    std::uint32_t firmware = 123;

    driver.failNthRequest(0, 31);
    EXPECT_EQ(TQX5903_GetDevVersion(h, &firmware, nullptr), 0);
    EXPECT_EQ(firmware, 123u);
    EXPECT_EQ(core::logSize(), 0u);

    driver.failNthRequest(0, 1167);
    EXPECT_EQ(TQX5903_GetDeviceCount(h), 0);
    driver.failNthRequest(0, 1167);
    int lgc = -1, phys = -1;
    EXPECT_EQ(TQX5903_GetDeviceCurrentID(h, &lgc, &phys), 0);
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].functionName, "TQX5903_GetDeviceCount");
    EXPECT_EQ(lines[1].functionName, "TQX5903_GetDeviceCurrentID");
    for (const auto& l : lines) EXPECT_EQ(l.message, messages::kDeviceHandleInvalid);
    EXPECT_EQ(lgc, -1);

    // An unreadable physical ID fails without a log entry, after the
    // logical ID was stored.
    core::clearLogForTesting();
    driver.clearRequests();
    driver.failNthRequest(2, 31);
    EXPECT_EQ(TQX5903_GetDeviceCurrentID(h, &lgc, &phys), 0);
    EXPECT_EQ(lgc, 4);
    EXPECT_EQ(phys, -1);
    EXPECT_EQ(core::logSize(), 0u);

    for (void* bad : {static_cast<void*>(nullptr), TQX5903_INVALID_HANDLE}) {
        EXPECT_EQ(TQX5903_GetDevVersion(bad, &firmware, nullptr), 0);
        EXPECT_EQ(TQX5903_GetDeviceCount(bad), 0);
        EXPECT_EQ(TQX5903_GetDeviceCurrentID(bad, &lgc, &phys), 0);
    }
    EXPECT_EQ(core::logSize(), 0u);
    EXPECT_EQ(TQX5903_ReleaseDevice(h), 1);
}

TEST_F(DeviceTest, DeviceListShowsTheDriversCount) {
    const std::string none = "[Device list] There are 0 TQX5903 devices in your system, \r\n";
    EXPECT_EQ(TQX5903_ListDeviceDlg(), 1);
    ASSERT_EQ(boxes.shown().size(), 1u);
    EXPECT_EQ(boxes.shown()[0], none);

    driver.addCard(1);
    driver.addCard(2);
    EXPECT_EQ(TQX5903_ListDeviceDlg(), 1);
    EXPECT_EQ(boxes.shown().at(1), "[Device list] There are 2 TQX5903 devices in your system, \r\n");

    // The first card that opens refuses its configuration: the search stops there.
    driver.failWrites(1, 31, 1);
    EXPECT_EQ(TQX5903_ListDeviceDlg(), 1);
    EXPECT_EQ(boxes.shown().at(2), none);
    EXPECT_EQ(driver.openConnections(), 0);
}

}  // namespace
}  // namespace tqx

namespace tqx {
namespace {

TEST(DriverRegistry, ListsTheInterfacesOfEveryTransportInOrder) {
    core::clearLogForTesting();
    testing::FakeDriver first;
    first.addCard(1);
    testing::FakeDriver second;  // installs itself alone
    second.addCard(2);
    second.addCard(3);
    platform::DriverRegistry::instance().overrideTransports({&first, &second});

    // Logical IDs run across the transports: the first one's cards, then the second's.
    for (int position = 0; position < 3; ++position) {
        void* h = TQX5903_CreateDevice(position);
        ASSERT_TRUE(device::isValidDeviceHandle(h)) << position;
        EXPECT_EQ(device::readPhysicalId(h), position + 1);
        EXPECT_EQ(TQX5903_ReleaseDevice(h), 1);
    }
    EXPECT_EQ(TQX5903_CreateDevice(3), TQX5903_INVALID_HANDLE);
    EXPECT_EQ(first.openConnections() + second.openConnections(), 0);
}

}  // namespace
}  // namespace tqx
