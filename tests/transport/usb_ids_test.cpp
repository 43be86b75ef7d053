// The USB ID files: what a line means, and which files count.
#include "transport/linux/usb_ids.h"
#include "platform/system.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/settings/settings_fixture.h"

namespace {

using tqx::platform::usbids::cardIds;
using tqx::platform::usbids::parse;
using tqx::wire::usb::DeviceId;
using tqx::wire::usb::kDefaultId;

TEST(UsbIdFile, EachLineIsOnePairAndEverythingElseIsIgnored) {
    struct Case {
        const char* text;
        std::vector<DeviceId> ids;
    };
    // IDs come back in line order, with hex digits of either case, blanks around each part, CR LF
    // and a last line without a newline accepted. Each half needs exactly four hex digits and no
    // 0x. Text after the pair voids that line only, so 1209:0002 still counts.
    const Case cases[] = {
        {"04b4:1004\n", {{0x04B4, 0x1004}}},
        {"  04B4 : 1004  # the lab's card\r\n\n# 1111:2222\nabcd:EF01", {{0x04B4, 0x1004}, {0xABCD, 0xEF01}}},
        {"4b4:1004\n04b4:10045\n04b4-1004\n0x4b4:1004\n04b4:\n:1004\ngg00:0000\n", {}},
        {"04b4:1004 extra\n1209:0002\n", {{0x1209, 0x0002}}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.ids) << c.text;
}

TEST(UsbIdFile, TheUsersFileAddsToTheBuiltInId) {
    tqx::testing::TempDir dir;
    const std::string config = dir.path().string() + "/config";
    std::filesystem::create_directories(config + "/tqx5903");
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The directory exists but holds no usb-ids yet; a missing file leaves just the built-in ID.
    EXPECT_EQ(cardIds(tqx::platform::userConfigDirectory()), std::vector<DeviceId>{kDefaultId});

    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // next lookup. Its three pairs add one entry: f055:5903 is listed once, and 1209:0001 gets
    // none beside the built-in ID.
    std::ofstream(config + "/tqx5903/usb-ids") << "# ours\n1209:0001\nf055:5903\nf055:5903\n";
    EXPECT_EQ(cardIds(tqx::platform::userConfigDirectory()), (std::vector<DeviceId>{kDefaultId, {0xF055, 0x5903}}));

    // Without XDG_CONFIG_HOME the file is looked for under ~/.config.
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", dir.path().c_str(), 1);
    // The file still lies under config, not .config, so it is not found.
    EXPECT_EQ(cardIds(tqx::platform::userConfigDirectory()), std::vector<DeviceId>{kDefaultId});
    std::filesystem::rename(config, dir.path() / ".config");
    EXPECT_EQ(cardIds(tqx::platform::userConfigDirectory()), (std::vector<DeviceId>{kDefaultId, {0xF055, 0x5903}}));
}

}  // namespace
