// Parameter records in the registry store kept whole: a save killed at any
// moment, processes saving and loading at once, a record whose values no
// longer match their seal, records of earlier versions without one, and
// keys that cannot be read.
//
// The processes are this program started again with TQX_REGISTRY_CHILD set
// ("ROOT|ROLE|ITERATIONS"): RegistryChild.SavesAndLoads then saves and loads
// the record under ROOT, ITERATIONS times (0: until it is ended), each record
// telling (role, iteration) in every field, and exits with 1 when a load
// gave a record mixed from two saves.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/system.h"
#include "platform/windows/win32.h"
#include "settings/settings.h"

namespace tqx::testing {
namespace {

constexpr const char* kChildVariable = "TQX_REGISTRY_CHILD";
constexpr const char* kSection = "Device-3\\ADPara";
constexpr std::array<const char*, 15> kNames = {
    "CheckStsMode", "ADMode", "FirstChannel", "LastChannel", "Frequency", "InputRange", "GroupInterval",
    "LoopsOfGroup", "Gains",  "TriggerMode",  "TriggerType", "TriggerSource", "TriggerDir", "TrigWindow",
    "GroundingMode"};

std::int32_t fieldValue(int role, int iteration, int field) { return role * 10000000 + iteration * 100 + field; }

// Saves the record of (role, iteration) as the library's save does: the
// identity values first, then the record.
bool saveRecord(settings::SettingsStore& store, int role, int iteration) {
    std::vector<settings::Write> writes = {{"Device-0", "DevicePhysID", 3}, {"Device-0", "DeviceLgcID", 1}};
    for (int f = 0; f < 15; ++f) writes.push_back({kSection, kNames[f], fieldValue(role, iteration, f)});
    return store.writeAll(writes, kSection);
}

// Loads the record: 1 when whole, 0 when refused, -1 when mixed from two saves.
int loadRecord(settings::SettingsStore& store, std::array<std::int32_t, 15>* out = nullptr) {
    std::array<settings::IntRead, 15> reads;
    for (int f = 0; f < 15; ++f) reads[f] = {kNames[f], -1};
    if (!store.readRecord(kSection, reads)) return 0;
    for (int f = 0; f < 15; ++f) {
        if (out != nullptr) (*out)[f] = reads[f].value;
        if (reads[f].value - reads[0].value != f) return -1;
    }
    return 1;
}

class RegistryRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = "Software\\TQX5903-tests\\" + std::to_string(GetCurrentProcessId()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        store_ = std::make_unique<settings::RegistryStore>(root_);
    }
    void TearDown() override { RegDeleteTreeA(HKEY_CURRENT_USER, root_.c_str()); }
    std::string key(const std::string& section) const { return root_ + "\\" + section; }

    // This program again, as a child saving under this test's root. It
    // shares this program's console: a console of its own would be a Wine
    // console server that outlives a child ended from outside.
    PROCESS_INFORMATION startChild(int role, int iterations) {
        char self[MAX_PATH];
        GetModuleFileNameA(nullptr, self, MAX_PATH);
        const std::string value = root_ + "|" + std::to_string(role) + "|" + std::to_string(iterations);
        SetEnvironmentVariableA(kChildVariable, value.c_str());
        std::string command = std::string("\"") + self + "\" --gtest_filter=RegistryChild.SavesAndLoads";
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        const BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0,
                                            nullptr, nullptr, &startup, &process);
        SetEnvironmentVariableA(kChildVariable, nullptr);
        EXPECT_TRUE(started) << GetLastError();
        return process;
    }
    static DWORD finish(PROCESS_INFORMATION& process) {
        WaitForSingleObject(process.hProcess, 60000);
        DWORD code = 999;
        GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return code;
    }

    std::string root_;
    std::unique_ptr<settings::RegistryStore> store_;
};

TEST(RegistryChild, SavesAndLoads) {
    const char* value = std::getenv(kChildVariable);
    if (value == nullptr || *value == '\0') GTEST_SKIP() << "run by the record tests as their child";
    const std::string job = value;
    const auto bar = job.find('|'), bar2 = job.rfind('|');
    settings::RegistryStore store(job.substr(0, bar));
    const int role = std::atoi(job.substr(bar + 1, bar2 - bar - 1).c_str());
    const int iterations = std::atoi(job.substr(bar2 + 1).c_str());
    for (int i = 1; iterations == 0 || i <= iterations; ++i) {
        if (!saveRecord(store, role, i)) std::exit(2);
        if (iterations != 0 && loadRecord(store) != 1) std::exit(1);
    }
    std::exit(0);
}

// A child ended at a random moment of its save loop (TerminateProcess)
// leaves either a whole record or one that loads as a failure; never a
// mixed one that loads as whole. The next save makes it whole again.
TEST_F(RegistryRecordTest, ASaveEndedAtAnyMomentNeverLoadsMixed) {
    std::mt19937 random(static_cast<unsigned>(GetTickCount()));
    constexpr int kKills = 30;
    int mixed = 0, refused = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        PROCESS_INFORMATION child = startChild(1 + kill, 0);
        // Until its first save is in, then a little longer.
        for (int waited = 0; waited < 10000 && store_->readInt(kSection, "Frequency", -1) == -1; ++waited) Sleep(1);
        Sleep(random() % 150);
        TerminateProcess(child.hProcess, 9);
        finish(child);
        const int loaded = loadRecord(*store_);
        mixed += loaded == -1;
        refused += loaded == 0;
    }
    EXPECT_EQ(mixed, 0) << "of " << kKills << " ends left a mixed record that loaded as whole";
    std::printf("[ figures  ] %d of %d ended saves left a record that loads as a failure\n", refused, kKills);
    ASSERT_TRUE(saveRecord(*store_, 7, 7));
    EXPECT_EQ(loadRecord(*store_), 1);
}

TEST_F(RegistryRecordTest, ProcessesSavingAndLoadingAtOnceNeverSeeAMixedRecord) {
    std::vector<PROCESS_INFORMATION> children;
    for (int role = 1; role <= 3; ++role) children.push_back(startChild(role, 150));
    for (auto& child : children) EXPECT_EQ(finish(child), 0u) << "1: a load mixed two saves or failed, 2: a save failed";
    EXPECT_EQ(loadRecord(*store_), 1);
}

// The seal: a record changed behind the store's back loads as a failure;
// one without a seal (an earlier version's, or one whose seal was removed
// together with a hand-made change) loads as it stands.
TEST_F(RegistryRecordTest, ARecordThatDoesNotMatchItsSealLoadsAsAFailure) {
    ASSERT_TRUE(saveRecord(*store_, 1, 1));
    std::array<std::int32_t, 15> values{};
    ASSERT_EQ(loadRecord(*store_, &values), 1);
    EXPECT_EQ(values[4], fieldValue(1, 1, 4));
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, key(kSection).c_str(), 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    DWORD type = 0;
    ASSERT_EQ(RegQueryValueExA(k, "RecordSeal", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    // The values keep their names and types.
    DWORD frequency = 0, size = sizeof frequency;
    ASSERT_EQ(RegQueryValueExA(k, "Frequency", nullptr, &type, reinterpret_cast<BYTE*>(&frequency), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));

    const DWORD changed = 5;
    ASSERT_EQ(RegSetValueExA(k, "Frequency", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&changed), sizeof changed),
              ERROR_SUCCESS);
    platform::setLastError(0);
    EXPECT_EQ(loadRecord(*store_, &values), 0);
    EXPECT_EQ(platform::lastError(), platform::kErrorBadDb);
    EXPECT_TRUE(store_->lastReadFailed());

    // A save that never finished left the seal open.
    const char open[] = "TQXO";
    ASSERT_EQ(RegSetValueExA(k, "RecordSeal", 0, REG_BINARY, reinterpret_cast<const BYTE*>(open), 4), ERROR_SUCCESS);
    EXPECT_EQ(loadRecord(*store_), 0);

    ASSERT_EQ(RegDeleteValueA(k, "RecordSeal"), ERROR_SUCCESS);
    RegCloseKey(k);
    std::array<settings::IntRead, 15> reads;
    for (int f = 0; f < 15; ++f) reads[f] = {kNames[f], -1};
    ASSERT_TRUE(store_->readRecord(kSection, reads));
    EXPECT_EQ(reads[4].value, 5);
    EXPECT_EQ(reads[5].value, fieldValue(1, 1, 5));
}

// A key that is there but cannot be read fails the load (the reason as last
// error), where an absent one gives the defaults.
TEST_F(RegistryRecordTest, AnUnreadableKeyFailsTheLoadAnAbsentOneGivesDefaults) {
    std::array<settings::IntRead, 15> reads;
    for (int f = 0; f < 15; ++f) reads[f] = {kNames[f], -7};
    EXPECT_TRUE(store_->readRecord(kSection, reads));
    EXPECT_EQ(reads[0].value, -7);

    ASSERT_TRUE(saveRecord(*store_, 1, 1));
    ASSERT_TRUE(store_->writeString("Device-1\\Others", "Note", "kept"));
    for (const char* section : {kSection, "Device-1\\Others"}) {
        HKEY k = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, key(section).c_str(), 0, WRITE_DAC, &k), ERROR_SUCCESS);
        // A descriptor whose access list is empty lets nobody in.
        SECURITY_DESCRIPTOR none;
        ACL acl;
        ASSERT_TRUE(InitializeSecurityDescriptor(&none, SECURITY_DESCRIPTOR_REVISION));
        ASSERT_TRUE(InitializeAcl(&acl, sizeof acl, ACL_REVISION));
        ASSERT_TRUE(SetSecurityDescriptorDacl(&none, TRUE, &acl, FALSE));
        ASSERT_EQ(RegSetKeySecurity(k, DACL_SECURITY_INFORMATION, &none), ERROR_SUCCESS);
        RegCloseKey(k);
    }
    HKEY probe = nullptr;
    const LSTATUS denied = RegOpenKeyExA(HKEY_CURRENT_USER, key(kSection).c_str(), 0, KEY_QUERY_VALUE, &probe);
    if (denied == ERROR_SUCCESS) {
        RegCloseKey(probe);
        GTEST_SKIP() << "this registry does not enforce key access lists";
    }
    platform::setLastError(0);
    EXPECT_FALSE(store_->readRecord(kSection, reads));
    EXPECT_EQ(platform::lastError(), static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(reads[4].value, -7);
    EXPECT_EQ(store_->readString("Device-1\\Others", "Note", "default"), "default");
    EXPECT_TRUE(store_->lastReadFailed());
    EXPECT_EQ(store_->readString("Device-9\\Others", "Note", "default"), "default");
    EXPECT_FALSE(store_->lastReadFailed());

    // Let the test's root be deleted again.
    for (const char* section : {kSection, "Device-1\\Others"}) {
        HKEY k = nullptr;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, key(section).c_str(), 0, WRITE_DAC, &k) != ERROR_SUCCESS) continue;
        SECURITY_DESCRIPTOR all;
        InitializeSecurityDescriptor(&all, SECURITY_DESCRIPTOR_REVISION);
        SetSecurityDescriptorDacl(&all, TRUE, nullptr, FALSE);
        RegSetKeySecurity(k, DACL_SECURITY_INFORMATION, &all);
        RegCloseKey(k);
    }
}

}  // namespace
}  // namespace tqx::testing
