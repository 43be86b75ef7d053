// tqx5903.exe's card commands as a Windows user runs them: each command a
// process of its own, against a private virtual card (--simulate) or
// against `tqx5903 sim` cards served in the test's own card place.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/windows/win32.h"
#include "tests/windows/loaded_dll.h"
#include "tests/windows/tool_process.h"

namespace {

namespace fs = std::filesystem;

using Tool = tqx::testing::ToolProcess;

// Runs a command to its end; its output, the exit code checked.
std::string run(const std::string& arguments, int expectedCode = 0) {
    Tool tool(arguments);
    const int code = tool.finish();
    EXPECT_EQ(code, expectedCode) << arguments << "\n" << tool.output();
    return tool.output();
}

// Each test in a directory and card place (LOCALAPPDATA) of its own, which
// the commands it starts inherit.
class ToolCommands : public tqx::testing::LoadedDll {
protected:
    void SetUp() override {
        LoadedDll::SetUp();
        fs::create_directories(dir_ / "local");
        _putenv_s("LOCALAPPDATA", (dir_ / "local").string().c_str());
    }
};

TEST_F(ToolCommands, ListsTheCardsOfItsOwnPlaceOnly) {
    EXPECT_NE(run("list").find("no TQX5903 card found"), std::string::npos);
    {
        Tool sim("sim --card 5 --card 3,firmware=0x020304");
        ASSERT_TRUE(sim.ready()) << sim.output();
        const std::string listed = run("list");
        EXPECT_NE(listed.find("card     physical ID  firmware\r\n"
                              "0        5            0x010000\r\n"
                              "1        3            0x020304\r\n"),
                  std::string::npos)
            << listed;
        // --simulate serves a card of its own, and the two above stay hidden.
        const std::string simulated = run("list --simulate");
        EXPECT_NE(simulated.find("0        0            0x010000\r\n"), std::string::npos) << simulated;
        EXPECT_EQ(simulated.find("0x020304"), std::string::npos) << simulated;
    }
    EXPECT_TRUE(fs::exists(dir_ / "TQX5903Err.log"));
}

TEST_F(ToolCommands, DigitalOutputsLoopBackToTheInputs) {
    Tool sim("sim --card 0");
    ASSERT_TRUE(sim.ready()) << sim.output();
    EXPECT_NE(run("do 0xa5c3").find("DO = 0xa5c3"), std::string::npos);
    EXPECT_NE(run("di").find("DI = 0xa5c3"), std::string::npos);
    EXPECT_NE(run("ao 2 4095").find("AO2 = 4095"), std::string::npos);
    EXPECT_NE(run("counter set 1 258").find("258"), std::string::npos);
    EXPECT_NE(run("counter get 1").find("counter 1 = 258"), std::string::npos);
    EXPECT_NE(run("trig 100").find("trigger level = 100 mV"), std::string::npos);
    EXPECT_NE(run("do 0x10000", 2).find("usage"), std::string::npos);
}

// The commands run as programs of their own, which this process's registry
// redirection does not reach: they store under the user's real key. The
// card's physical ID names its section, so a card with an ID that no other
// test gives one has a section of its own, which the test removes at its
// end, passed or failed. The test works on the real key itself, too.
class ToolSettings : public ToolCommands {
protected:
    static constexpr int kPhysicalId = 219;
    const std::string section_ = "Software\\Quorvane\\TQX5903\\Device-" + std::to_string(kPhysicalId);

    void SetUp() override {
        ToolCommands::SetUp();
        registry_.reset();
        RegDeleteTreeA(HKEY_CURRENT_USER, section_.c_str());  // left by a run that was killed
    }
    void TearDown() override {
        RegDeleteTreeA(HKEY_CURRENT_USER, section_.c_str());
        ToolCommands::TearDown();
    }
    // The stored DWORD, or -1 when there is none.
    std::int64_t stored(const char* name) const {
        DWORD value = 0, size = sizeof value;
        if (RegGetValueA(HKEY_CURRENT_USER, (section_ + "\\ADPara").c_str(), name, RRF_RT_REG_DWORD, nullptr,
                         &value, &size) != ERROR_SUCCESS)
            return -1;
        return value;
    }
};

TEST_F(ToolSettings, AreStoredInTheRegistryBetweenRuns) {
    Tool sim("sim --card " + std::to_string(kPhysicalId));
    ASSERT_TRUE(sim.ready()) << sim.output();
    EXPECT_NE(run("settings save Frequency=40000 LastChannel=3").find("saved in HKEY_CURRENT_USER\\Software\\Quorvane"),
              std::string::npos);
    EXPECT_EQ(stored("Frequency"), 40000);
    EXPECT_EQ(stored("LastChannel"), 3);
    const std::string shown = run("settings show");
    EXPECT_NE(shown.find("physical ID 219: parameters under Device-219\\ADPara"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Frequency=40000\r\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("LastChannel=3\r\n"), std::string::npos) << shown;
    run("settings reset");
    EXPECT_EQ(stored("Frequency"), -1);
    EXPECT_EQ(run("settings show").find("Frequency=40000"), std::string::npos);
}

TEST_F(ToolCommands, APlotWithoutGnuplotIsRefusedBeforeAcquiring) {
    const std::string refused = run("acquire --simulate --out p.csv --plot p.png", 1);
    EXPECT_NE(refused.find("--plot needs gnuplot"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("words read"), std::string::npos) << refused;
    EXPECT_FALSE(fs::exists(dir_ / "p.csv"));
}

TEST_F(ToolCommands, AcquiresIntoCsvAndBinaryWithTheSummary) {
    const std::string csv =
        run("acquire --simulate --channels 8-9 --frequency 20000 --seconds 0.5 --out sines.csv");
    EXPECT_NE(csv.find("channels 8-9,"), std::string::npos) << csv;
    EXPECT_NE(csv.find("20000 samples/s (10000 scans/s per channel)"), std::string::npos) << csv;
    EXPECT_NE(csv.find("words read: 10000"), std::string::npos) << csv;
    EXPECT_NE(csv.find("overrun: no"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\nch8 "), std::string::npos) << csv;
    EXPECT_NE(csv.find("wrote sines.csv (5000 rows)"), std::string::npos) << csv;
    const std::string table = tqx::testing::readFile(dir_ / "sines.csv");
    EXPECT_EQ(table.rfind("time_s,ch8_V,ch9_V", 0), 0u) << table.substr(0, 80);

    const std::string bin = run("acquire --simulate --channels 0-3 --frequency 40000 --seconds 0.25 --out raw.bin");
    EXPECT_NE(bin.find("wrote raw.bin (10000 words)"), std::string::npos) << bin;
    EXPECT_EQ(fs::file_size(dir_ / "raw.bin"), 20000u);
    // No temporary file is left beside the results.
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_EQ(entry.path().filename().string().find(".tqx5903-"), std::string::npos) << entry.path();

    // An output that cannot be written fails before anything is acquired.
    EXPECT_NE(run("acquire --simulate --out nodir\\x.csv", 1).find("cannot write nodir\\x.csv"), std::string::npos);
}

}  // namespace
