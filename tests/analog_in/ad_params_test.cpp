// The parameter packet in its three forms, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "analog_in/analog_in.h"
#include "tests/analog_in/card_fixture.h"

namespace tqx::testing {
namespace {

using analog_in::ParamForm;
namespace field = analog_in::field;

struct EncodingCase {
    const char* label;
    std::function<void(device::AdParams&)> change;  // applied to the default record
    const char* normal;                             // bytes 0-17 of the normal form
    const char* release;                            // bytes 0-17 of the release form
};

// Default record: 01 00 01 00 0C 40 06 00 00 40 9C 00 00 01 00 00 00 0A.
const EncodingCase kEncodings[] = {
    {"defaults", [](auto&) {},
     "01 00 01 00 0C 40 06 00 00 40 9C 00 00 01 00 00 00 0A",
     "01 00 01 00 00 0B 01 00 00 40 9C 00 00 01 00 00 00 0A"},
    {"frequency 3 truncates the divider", [](auto& p) { p[field::Frequency] = 3; },
     "01 00 01 00 0C 55 73 CB 00 40 9C 00 00 01 00 00 00 0A",
     "01 00 01 00 00 0B 01 00 00 40 9C 00 00 01 00 00 00 0A"},
    {"frequency 30 MHz", [](auto& p) { p[field::Frequency] = 30'000'000; },
     "01 00 01 00 0C 01 00 00 00 40 9C 00 00 01 00 00 00 0A", nullptr},
    {"frequency above the base clock", [](auto& p) { p[field::Frequency] = 50'000'000; },
     "01 00 01 00 0C 00 00 00 00 40 9C 00 00 01 00 00 00 0A", nullptr},
    {"frequency 0", [](auto& p) { p[field::Frequency] = 0; },
     "01 00 01 00 0C 00 00 00 00 40 9C 00 00 01 00 00 00 0A", nullptr},
    {"negative frequency", [](auto& p) { p[field::Frequency] = -3; },
     "01 00 01 00 0C AB 8C 34 FF 40 9C 00 00 01 00 00 00 0A", nullptr},
    {"most negative frequency", [](auto& p) { p[field::Frequency] = INT32_MIN; },
     "01 00 01 00 0C 00 00 00 00 40 9C 00 00 01 00 00 00 0A", nullptr},
    {"negative group interval", [](auto& p) { p[field::GroupInterval] = -1; },
     "01 00 01 00 0C 40 06 00 00 D8 FF FF FF 01 00 00 00 0A",
     "01 00 01 00 00 0B 01 00 00 D8 FF FF FF 01 00 00 00 0A"},
    {"ticks beyond 32 bits keep their low bits", [](auto& p) { p[field::GroupInterval] = INT32_MAX; },
     "01 00 01 00 0C 40 06 00 00 D8 FF FF FF 01 00 00 00 0A", nullptr},
    {"most negative group interval", [](auto& p) { p[field::GroupInterval] = INT32_MIN; },
     "01 00 01 00 0C 40 06 00 00 00 00 00 00 01 00 00 00 0A", nullptr},
    {"loops and channels cut to their width",
     [](auto& p) {
         p[field::LoopsOfGroup] = 70000;
         p[field::FirstChannel] = 300;
         p[field::LastChannel] = -1;
     },
     "01 2C FF 00 0C 40 06 00 00 40 9C 00 00 70 11 00 00 0A",
     "01 2C FF 00 00 0B 01 00 00 40 9C 00 00 70 11 00 00 0A"},
    {"byte fields take their low 8 bits",
     [](auto& p) {
         p[field::Gains] = 0x1FF;
         p[field::CheckStsMode] = 258;
         p[field::TrigWindow] = -2;
     },
     "01 00 01 00 0C 40 06 00 00 40 9C 00 00 01 00 FF 02 FE",
     "01 00 01 00 00 0B 01 00 00 40 9C 00 00 01 00 FF 02 FE"},
    {"trigger mode 5 is masked to 1", [](auto& p) { p[field::TriggerMode] = 5; },
     "01 00 01 02 0C 40 06 00 00 40 9C 00 00 01 00 00 00 0A",
     "01 00 01 00 00 0B 01 00 00 40 9C 00 00 01 00 00 00 0A"},
    {"AD mode uses bit 0 only",
     [](auto& p) { p[field::ADMode] = 2; },
     "01 00 01 00 0C 40 06 00 00 40 9C 00 00 01 00 00 00 0A", nullptr},
    {"input range 7 stays in bits 2-3", [](auto& p) { p[field::InputRange] = 7; },
     "01 00 01 00 0C 40 06 00 00 40 9C 00 00 01 00 00 00 0A",
     "01 00 01 00 00 0B 01 00 00 40 9C 00 00 01 00 00 00 0A"},
    {"the release form keeps only the trigger source in byte 4",
     [](auto& p) {
         p[field::InputRange] = 3;
         p[field::GroundingMode] = 1;
         p[field::TriggerMode] = 2;
         p[field::TriggerSource] = 3;
     },
     "01 00 01 04 0F 40 06 00 00 40 9C 00 00 01 00 00 00 0A",
     "01 00 01 00 01 0B 01 00 00 40 9C 00 00 01 00 00 00 0A"},
    {"trigger type and direction",
     [](auto& p) {
         p[field::TriggerType] = 3;
         p[field::TriggerDir] = 7;
         p[field::ADMode] = 3;
     },
     "01 00 01 39 0C 40 06 00 00 40 9C 00 00 01 00 00 00 0A",
     "01 00 01 39 00 0B 01 00 00 40 9C 00 00 01 00 00 00 0A"},
    {"every field -1", [](auto& p) { p.fill(-1); },
     "01 FF FF 3F 0F 00 A6 9D FD D8 FF FF FF FF FF FF FF FF",
     "01 FF FF 39 01 0B 01 00 00 D8 FF FF FF FF FF FF FF FF"},
    {"the all-zero record of a device never initialised", [](auto& p) { p.fill(0); },
     "01", "01 00 00 00 00 0B 01"},
};

std::string describePacket(const device::CommandPacket& p) {
    return describeWrite(wire::kPipeAdControl, std::vector<std::uint8_t>(p.bytes.begin(), p.bytes.end()));
}
std::string encoded(const device::AdParams& params, ParamForm form) {
    return describePacket(analog_in::buildParamPacket(params, form));
}

TEST(ParamPacket, NormalAndReleaseFormsEncodeEveryField) {
    for (const EncodingCase& c : kEncodings) {
        device::AdParams params = analog_in::kDefaultParams;
        c.change(params);
        EXPECT_EQ(encoded(params, ParamForm::Normal), wrote(0, c.normal)) << c.label;
        if (c.release != nullptr) {
            EXPECT_EQ(encoded(params, ParamForm::Release), wrote(0, c.release)) << c.label;
        }
        EXPECT_EQ(encoded(params, ParamForm::Cleared), wrote(0, "01")) << c.label;
    }
}

TEST(ParamPacket, RunPacketsReplaceTheCommandAndActionBytes) {
    const device::CommandPacket normal = analog_in::buildParamPacket(analog_in::kDefaultParams, ParamForm::Normal);
    const device::CommandPacket cleared = analog_in::buildParamPacket(analog_in::kDefaultParams, ParamForm::Cleared);
    EXPECT_EQ(describePacket(analog_in::buildRunPacket(normal, wire::adrun::kStart)),
              wrote(0, "02 01 01 00 0C 40 06 00 00 40 9C 00 00 01 00 00 00 0A"));
    EXPECT_EQ(describePacket(analog_in::buildRunPacket(cleared, wire::adrun::kStop)), wrote(0, "02 00"));
}

TEST(ParamRecord, DefaultsAndConversionKeepTheFieldOrder) {
    ADPara record{};
    record.CheckStsMode = 1;
    record.Frequency = 5;
    record.GroundingMode = 15;
    const device::AdParams params = analog_in::toAdParams(record);
    EXPECT_EQ(params[field::CheckStsMode], 1);
    EXPECT_EQ(params[field::Frequency], 5);
    EXPECT_EQ(params[field::GroundingMode], 15);
    const ADPara back = analog_in::toRecord(analog_in::kDefaultParams);
    EXPECT_EQ(back.LastChannel, 1);
    EXPECT_EQ(back.Frequency, 25000);
    EXPECT_EQ(back.InputRange, 3);
    EXPECT_EQ(back.GroupInterval, 1000);
    EXPECT_EQ(back.LoopsOfGroup, 1);
    EXPECT_EQ(back.TrigWindow, 10);
    EXPECT_EQ(analog_in::toAdParams(back), analog_in::kDefaultParams);
}

}  // namespace
}  // namespace tqx::testing
