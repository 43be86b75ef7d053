// The tqx5903 program and the examples, run as processes against virtual
// cards served by `tqx5903 sim`: what they print, the files they write, their
// exit statuses, and how they report a failing library call.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "tests/tools/tool_bench.h"

namespace {

using namespace tqx::test::tool;

TEST(ToolList, NamesEveryCardWithItsIdsFirmwareAndTheDriverCount) {
    Bench bench({"--card", "5", "--card", "3,firmware=0x020304"});
    ASSERT_BENCH(bench);
    const auto run = bench.tool({"list"});
    ASSERT_EQ(run.status(), 0) << run.transcript();
    std::istringstream lines(run.out());
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        rows.emplace_back(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
    }
    ASSERT_EQ(rows.size(), 4u) << run.out();
    EXPECT_EQ(rows[1], (std::vector<std::string>{"0", "5", "0x010000"}));
    EXPECT_EQ(rows[2], (std::vector<std::string>{"1", "3", "0x020304"}));
    EXPECT_TRUE(contains(run.out(), "2 cards found\n")) << run.out();
    EXPECT_FALSE(contains(run.out(), "TQX5903_GetDeviceCount")) << run.out();
}

// The outputs are wired back to the inputs on the virtual card, and the card
// keeps its state between the tool's runs.
TEST(ToolCardCommands, OutputsReadBackThroughInputsCountersAndAnalogInput) {
    Bench bench({"--card", "0"});
    ASSERT_BENCH(bench);
    auto expectRun = [&](std::vector<std::string> args, const std::string& output) {
        const auto run = bench.tool(args);
        EXPECT_EQ(run.status(), 0) << run.transcript();
        EXPECT_TRUE(contains(run.out(), output)) << run.transcript();
    };
    expectRun({"do", "0xa5c3"}, "DO = 0xa5c3");
    expectRun({"di"}, "DI = 0xa5c3");
    // Counter 0 counts the rising edges of output 0 after it was set.
    expectRun({"counter", "set", "0", "100", "--mode", "3"}, "counter 0 = 100 (mode 3)");
    for (const char* bits : {"0", "1", "0", "1"}) expectRun({"do", bits}, "DO = ");
    expectRun({"counter", "get", "0"}, "counter 0 = 102");
    expectRun({"counter", "get"}, "counter 2 = 0");
    expectRun({"trig", "5000"}, "trigger level = 5000 mV (code 3072)");
    // Analog outputs 0-7 are read back on inputs 0-7; the raw words carry
    // the channel in their top four bits.
    expectRun({"ao", "0", "111"}, "AO0 = 111");
    expectRun({"ao", "1", "0xfff"}, "AO1 = 4095");
    expectRun({"acquire", "--channels", "0-1", "--samples", "100", "--out", "raw.bin"}, "wrote raw.bin (200 words)");
    const std::string raw = readFile(bench.file("raw.bin"));
    ASSERT_EQ(raw.size(), 400u);
    for (std::size_t i = 0; i < 200; ++i) {
        const auto word = static_cast<std::uint16_t>(static_cast<std::uint8_t>(raw[2 * i]) |
                                                     static_cast<std::uint8_t>(raw[2 * i + 1]) << 8);
        ASSERT_EQ(word, i % 2 == 0 ? 0x006F : 0x1FFF) << "word " << i;
    }
}

// The CSV's time column is the card's own sample time: every value matches
// the test sine at the time the tool gives it.
TEST(ToolAcquire, CsvRowsCarryTheSampleTimesAndThePlotIsAPng) {
    Bench bench({"--card", "0"});
    ASSERT_BENCH(bench);
    const auto run = bench.tool({"acquire", "--channels", "8-11", "--frequency", "80000", "--samples", "400", "--codes",
                                 "--out", "sines.csv", "--plot", "sines.png"});
    ASSERT_EQ(run.status(), 0) << run.transcript();
    EXPECT_TRUE(contains(run.out(), "words read: 1600 (400 whole scans")) << run.out();
    EXPECT_TRUE(contains(run.out(), "overrun: no")) << run.out();
    for (const char* channel : {"ch8 ", "ch9 ", "ch10 ", "ch11 "})
        EXPECT_TRUE(contains(run.out(), channel)) << run.out();

    const auto rows = readCsv(bench.file("sines.csv"));
    ASSERT_EQ(rows.size(), 401u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"time_s", "ch8_code", "ch9_code", "ch10_code", "ch11_code"}));
    double previous = -1;
    for (std::size_t r = 1; r < rows.size(); ++r) {
        ASSERT_EQ(rows[r].size(), 5u) << "row " << r;
        const double t = std::stod(rows[r][0]);
        EXPECT_NEAR(t - previous, r == 1 ? t + 1 : 4 / 80000.0, 1e-9) << "row " << r;
        previous = t;
        for (int j = 0; j < 4; ++j) {
            const int channel = 8 + j;
            EXPECT_NEAR(std::stod(rows[r][1 + j]), sineCode(channel, t + j / 80000.0), 1)
                << "row " << r << " ch" << channel;
        }
    }

    const std::string png = readFile(bench.file("sines.png"));
    ASSERT_GT(png.size(), 1000u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST(ToolAcquire, VoltsAndTheTriggerCrossing) {
    Bench bench({"--card", "0"});
    ASSERT_BENCH(bench);
    // One channel at 100 kHz, rising through 0 V: the crossing is time 0 and
    // the card's sine crosses 0 V rising at whole periods, so each value is
    // the sine at its time in the CSV (within the one sample the crossing
    // may lag).
    const auto run = bench.tool({"acquire", "--channels", "8-8", "--rate", "100000", "--samples", "200",
                                 "--trigger", "rising", "--trigger-level", "0", "--out", "volts.csv"});
    ASSERT_EQ(run.status(), 0) << run.transcript();
    EXPECT_TRUE(contains(run.out(), "trigger: ch8 rising through 0 mV")) << run.out();
    const auto rows = readCsv(bench.file("volts.csv"));
    ASSERT_EQ(rows.size(), 201u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"time_s", "ch8_V"}));
    constexpr double kOneSampleOfSlope = 2047 * 2 * kPi * 100 / 100000.0 * kVoltsPerCode;
    for (std::size_t r = 1; r < rows.size(); ++r) {
        const double t = std::stod(rows[r][0]);
        const double volts = (sineCode(8, t) - 2048) * kVoltsPerCode;
        EXPECT_NEAR(std::stod(rows[r][1]), volts, kOneSampleOfSlope + kVoltsPerCode) << "row " << r;
    }
}

TEST(ToolSettings, SaveShowResetAndAcquireFromTheStoredParameters) {
    Bench bench({"--card", "4"});
    ASSERT_BENCH(bench);
    const std::string store = bench.configDir() + "/Quorvane/TQX5903.sqlite3";
    auto show = bench.tool({"settings", "show"});
    ASSERT_EQ(show.status(), 0) << show.transcript();
    EXPECT_TRUE(contains(show.out(), "store: " + store + "\n")) << show.out();
    EXPECT_TRUE(contains(show.out(), "Frequency=25000\n")) << show.out();

    auto save = bench.tool({"settings", "save", "FirstChannel=9", "lastchannel=10", "Frequency=40000"});
    ASSERT_EQ(save.status(), 0) << save.transcript();
    EXPECT_TRUE(std::filesystem::exists(store));
    show = bench.tool({"settings", "load"});
    EXPECT_TRUE(contains(show.out(), "FirstChannel=9\nLastChannel=10\nFrequency=40000\n")) << show.out();

    const auto acquire = bench.tool({"acquire", "--samples", "10", "--out", "stored.csv"});
    ASSERT_EQ(acquire.status(), 0) << acquire.transcript();
    EXPECT_TRUE(contains(acquire.out(), "channels 9-10,\n  40000 samples/s")) << acquire.out();
    EXPECT_EQ(readCsv(bench.file("stored.csv"))[0], (std::vector<std::string>{"time_s", "ch9_V", "ch10_V"}));

    const auto reset = bench.tool({"settings", "reset"});
    ASSERT_EQ(reset.status(), 0) << reset.transcript();
    show = bench.tool({"settings", "show"});
    EXPECT_TRUE(contains(show.out(), "physical ID 4: parameters under Device-4\\ADPara")) << show.out();
    EXPECT_TRUE(contains(show.out(), "FirstChannel=0\nLastChannel=1\nFrequency=25000\n")) << show.out();
}

// settings save refuses what acquire would refuse, unless told otherwise:
// the library itself stores any value.
TEST(ToolSettings, SaveChecksTheRecordAsAcquireDoesAndForceStoresItAnyway) {
    Bench bench({"--card", "0"});
    ASSERT_BENCH(bench);
    const struct {
        std::string assignment, reason;
    } refused[] = {
        {"Frequency=0", "Frequency 0 is outside 1-40000000"},
        {"Frequency=40000001", "Frequency 40000001 is outside 1-40000000"},
        {"FirstChannel=99", "FirstChannel 99 is outside 0-15"},
        {"FirstChannel=-3", "FirstChannel -3 is outside 0-15"},
        {"InputRange=99", "InputRange 99 is outside 0-3"},
        {"TriggerMode=7", "TriggerMode 7 is outside 0-3"},
        {"GroundingMode=-1", "GroundingMode -1 is outside 0-1"},
        {"FirstChannel=12", "FirstChannel 12 is above LastChannel 1"},
    };
    for (const auto& c : refused) {
        const auto run = bench.tool({"settings", "save", c.assignment});
        EXPECT_EQ(run.status(), 2) << run.transcript();
        EXPECT_TRUE(contains(oneLine(run.err()), c.reason + "; acquire would refuse it (settings save --force"))
            << run.transcript();
    }
    // Together the two channels make a range again.
    auto run = bench.tool({"settings", "save", "FirstChannel=12", "LastChannel=13"});
    EXPECT_EQ(run.status(), 0) << run.transcript();
    run = bench.tool({"settings", "save", "--force", "FirstChannel=99"});
    EXPECT_EQ(run.status(), 0) << run.transcript();
    EXPECT_TRUE(contains(run.out(), "FirstChannel=99\n")) << run.out();
    run = bench.tool({"acquire", "--samples", "5"});
    EXPECT_EQ(run.status(), 2) << run.transcript();
    EXPECT_TRUE(contains(oneLine(run.err()), "stored parameters cannot be acquired: FirstChannel 99 is outside 0-15"))
        << run.transcript();
    run = bench.tool({"acquire", "--samples", "5", "--channels", "8-9"});
    EXPECT_EQ(run.status(), 0) << run.transcript();
    // Volts for the +-10 V range alone, as the Python package converts them.
    run = bench.tool({"settings", "save", "FirstChannel=8", "InputRange=2"});
    EXPECT_EQ(run.status(), 0) << run.transcript();
    run = bench.tool({"acquire", "--samples", "5"});
    EXPECT_EQ(run.status(), 2) << run.transcript();
    EXPECT_TRUE(contains(oneLine(run.err()), "InputRange 2 has no known scale in volts: give --codes")) << run.transcript();
    run = bench.tool({"acquire", "--samples", "5", "--codes"});
    EXPECT_EQ(run.status(), 0) << run.transcript();
}

// A failing library call is reported with the function's name, the message
// it logged and the last-error value, and the tool exits with 1.
TEST(ToolErrors, AFailedCallNamesTheFunctionItsMessageAndTheLastError) {
    Bench bench({"--card", "1,refuse-config", "--card", "2,fail-status"});
    ASSERT_BENCH(bench);
    struct Case {
        std::vector<std::string> args;
        std::string report;
    } cases[] = {
        {{"di", "--card", "0"}, "TQX5903_CreateDevice failed: \xE8\xAE\xBE\xE5\xA4\x87\xE5\x8F\xA5\xE6\x9F\x84hDevice"
                                "\xE6\x97\xA0\xE6\x95\x88 (last error 1)"},
        {{"di", "--card", "1"}, "TQX5903_GetDeviceDI failed: No error message (last error 31: device failure)"},
        {{"counter", "get", "--card", "1"}, "TQX5903_GetDeviceCNT failed: No error message (last error 31"},
        // Saving would otherwise land in the sections of ID 0.
        {{"settings", "save", "Frequency=1000", "--card", "1"},
         "TQX5903_GetDeviceCurrentID failed: No error message (last error 31"},
        {{"ao", "1", "5", "--card", "7"},
         "TQX5903_CreateDevice failed: Sorry, there are no device drivers found in your system (last error 1)"},
        {{"settings", "show", "--phys", "9"},
         "TQX5903_CreateDeviceEx failed: the device that the physical ID is 9 don't exist (last error 1)"},
    };
    for (const auto& c : cases) {
        const auto run = bench.tool(c.args);
        EXPECT_EQ(run.status(), 1) << run.transcript();
        EXPECT_TRUE(contains(oneLine(run.err()), c.report)) << run.transcript();
        EXPECT_EQ(run.out(), "") << run.transcript();
    }
}

// A card that vanishes in the middle: the read fails and is reported, and
// what came in before is kept in the file and summarised.
TEST(ToolErrors, ACardUnpluggedDuringTheAcquisitionKeepsWhatWasRead) {
    // Late enough that a slow machine has started the acquisition by then.
    Bench bench({"--card", "0,unplug-after=1000"});
    ASSERT_BENCH(bench);
    const auto run = bench.tool({"acquire", "--seconds", "10", "--frequency", "20000", "--out", "cut.csv"});
    EXPECT_EQ(run.status(), 1) << run.transcript();
    EXPECT_TRUE(contains(run.err(), "TQX5903_ReadDeviceAD failed: Read data failed... (last error 2)"))
        << run.transcript();
    const auto rows = readCsv(bench.file("cut.csv"));
    EXPECT_GT(rows.size(), 100u);
    EXPECT_LT(rows.size(), 10001u);
    EXPECT_TRUE(contains(run.out(), "wrote cut.csv (" + std::to_string(rows.size() - 1) + " rows)")) << run.out();
}

TEST(ToolUsage, BadArgumentsPrintTheUsageAndExitWith2) {
    Bench bench({"--card", "0"});
    ASSERT_BENCH(bench);
    // What an earlier failed run left; runs that never call the library
    // must leave it as it is.
    const std::string earlierLog = "2026/12/25 18:00:00:000   [TQX5903_CreateDevice] earlier run  1(Dec)\r\n";
    std::ofstream(bench.file("TQX5903Err.log"), std::ios::binary) << earlierLog;
    const std::vector<std::vector<std::string>> cases = {
        {"acquire", "--channels", "5-2"}, {"acquire", "--out", "data.txt"},
        {"acquire", "--samples", "5", "--seconds", "1"}, {"acquire", "--rate"},
        {"acquire", "--trigger", "sideways"}, {"ao", "8", "1"}, {"ao", "1", "4096"},
        {"do"}, {"do", "0x10000"}, {"counter", "reset"}, {"counter", "set", "3", "1"},
        {"trig", "10001"}, {"settings", "save", "Speed=3"}, {"di", "--frobnicate"},
        {"list", "extra"}, {"bogus"}, {}, {"settings", "save", "frequency=1000", "Frequency=2000"},
        {"acquire", "--out", "a.csv", "--out", "b.csv"}, {"acquire", "--codes", "--codes"},
    };
    for (const auto& args : cases) {
        const auto run = bench.tool(args);
        EXPECT_EQ(run.status(), 2) << run.transcript();
        EXPECT_TRUE(contains(run.err(), "usage: tqx5903 ")) << run.transcript();
    }
    // A name that is no parameter is answered with the names that are.
    const auto unknown = bench.tool({"settings", "save", "Foo=1"});
    EXPECT_EQ(unknown.status(), 2) << unknown.transcript();
    EXPECT_TRUE(contains(oneLine(unknown.err()), "no parameter is called 'Foo'; the parameters are: CheckStsMode ADMode"))
        << unknown.transcript();
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"acquire", "--help"},
                                                  {"settings", "--help"}, {"--version"}}) {
        const auto run = bench.tool(args);
        EXPECT_EQ(run.status(), 0) << run.transcript();
    }
    // The library was never loaded, so it wrote no log over the earlier one;
    // no file was made either.
    EXPECT_EQ(readFile(bench.file("TQX5903Err.log")), earlierLog);
    EXPECT_FALSE(std::filesystem::exists(bench.file("data.txt")));
    // Nor, where there was none, a new one.
    const std::string clean = bench.file("clean");
    std::filesystem::create_directory(clean);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"acquire", "--rate"}}) {
        std::vector<std::string> argv{TQX_TOOL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        ProgramRun run(argv, bench.environment(), clean);
        run.finish(std::chrono::seconds(30));
    }
    EXPECT_TRUE(std::filesystem::is_empty(clean));
}

TEST(ToolUsage, VersionIsTheReleaseVersion) {
    Bench bench({"--card", "0"});
    ASSERT_BENCH(bench);
    const auto run = bench.tool({"--version"});
    ASSERT_EQ(run.status(), 0) << run.transcript();
    EXPECT_EQ(run.out(), "tqx5903 " TQX_VERSION " (libTQX5903.so.1)\n");
}

// --simulate starts a card of its own in a private directory, so it neither
// needs nor sees the user's cards, and leaves nothing behind.
TEST(ToolSimulate, ServesAPrivateCardForTheCommand) {
    Bench bench({"--card", "5"});
    ASSERT_BENCH(bench);
    const auto list = bench.tool({"list", "--simulate"});
    ASSERT_EQ(list.status(), 0) << list.transcript();
    EXPECT_TRUE(contains(list.out(), "1 card found")) << list.out();
    EXPECT_FALSE(contains(list.out(), "0        5 ")) << list.out();

    const auto acquire =
        bench.tool({"acquire", "--simulate", "--channels", "8-11", "--samples", "50", "--out", "sim.csv"});
    ASSERT_EQ(acquire.status(), 0) << acquire.transcript();
    EXPECT_EQ(readCsv(bench.file("sim.csv")).size(), 51u);
    const auto second = bench.tool({"di", "--simulate", "--card", "2"});
    EXPECT_EQ(second.status(), 0) << second.transcript();

    for (const auto& entry : std::filesystem::directory_iterator(bench.root()))
        EXPECT_EQ(entry.path().filename().string().rfind("tqx5903-sim-", 0), std::string::npos)
            << entry.path() << " was left behind";
}

TEST(ToolAcquire, CtrlCStopsCleanlyAndKeepsWhatWasRead) {
    Bench bench({"--card", "0"});
    ASSERT_BENCH(bench);
    ProgramRun run({TQX_TOOL_PATH, "acquire", "--seconds", "60", "--frequency", "20000", "--out", "stopped.csv"},
                   bench.environment(), bench.work());
    // Interrupted once rows are arriving (the file is written in blocks,
    // under a temporary name until the end).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!bench.writing("stopped.csv", 8192) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(bench.writing("stopped.csv", 8192)) << "no rows arrive";
    run.signal(SIGINT);
    run.finish(std::chrono::seconds(30));
    EXPECT_EQ(run.status(), 130) << run.transcript();
    EXPECT_TRUE(contains(run.out(), "stopped by Ctrl-C")) << run.out();
    const auto rows = readCsv(bench.file("stopped.csv"));
    EXPECT_GT(rows.size(), 1u);
    EXPECT_TRUE(contains(run.out(), "wrote stopped.csv (" + std::to_string(rows.size() - 1) + " rows)"))
        << run.out();
}

// The examples acquire the four test sines: full scale on every channel.
TEST(Examples, TheCAndPythonProgramsAcquireTheTestSines) {
    Bench bench({"--card", "0"});
    ASSERT_BENCH(bench);
    ProgramRun c({TQX_EXAMPLE_C}, bench.environment(), bench.work());
    c.finish();
    ASSERT_EQ(c.status(), 0) << c.transcript();
    EXPECT_TRUE(contains(c.out(), "card 0: 40000 words from channels 8-11")) << c.out();
    for (int channel = 8; channel <= 11; ++channel) {
        std::istringstream line(c.out().substr(c.out().find("ch" + std::to_string(channel) + " ")));
        std::string name;
        long samples = 0, min = 0, max = 0;
        double mean = 0;
        line >> name >> samples >> min >> max >> mean;
        EXPECT_EQ(samples, 10000) << c.out();
        EXPECT_LE(min, 2) << c.out();
        EXPECT_GE(max, 4094) << c.out();
        EXPECT_NEAR(mean, 2048, 2) << c.out();
    }

#ifdef TQX_SANITIZED_LIBRARY
    GTEST_SKIP() << "python3 cannot load a library built with sanitizers";
#endif
    // The example uses the tqx5903 package, which needs Debian's python3 with python3-numpy.
    if (std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3-numpy";
    ProgramRun py({"/usr/bin/python3", TQX_EXAMPLE_PY, "--library", TQX_LIBRARY_FILE, "--samples", "2000"},
                  bench.environment(), bench.work());
    py.finish();
    ASSERT_EQ(py.status(), 0) << py.transcript();
    for (int channel = 8; channel <= 11; ++channel) {
        std::istringstream line(py.out().substr(py.out().find("ch" + std::to_string(channel) + " ")));
        std::string name;
        long samples = 0;
        double min = 0, max = 0, mean = 0, rms = 0;
        line >> name >> samples >> min >> max >> mean >> rms;
        EXPECT_EQ(samples, 2000) << py.out();
        EXPECT_LT(min, -9.9) << py.out();
        EXPECT_GT(max, 9.9) << py.out();
        EXPECT_NEAR(rms, 10 / std::sqrt(2.0), 0.05) << py.out();
    }
    // Without a card: the C example says how to get one, the Python one
    // serves its own with --simulate.
    std::vector<std::string> none;
    for (const auto& entry : bench.environment())
        if (entry.rfind("XDG_RUNTIME_DIR=", 0) != 0) none.push_back(entry);
    const std::string empty = bench.root() + "/nocards-example";
    std::filesystem::create_directory(empty);
    std::filesystem::permissions(empty, std::filesystem::perms::owner_all);
    none.push_back("XDG_RUNTIME_DIR=" + empty);
    ProgramRun missing({TQX_EXAMPLE_C}, none, bench.work());
    missing.finish();
    EXPECT_EQ(missing.status(), 1) << missing.transcript();
    EXPECT_TRUE(contains(missing.err(), "in your system [TQX5903_CreateDevice] (last error 1)")) << missing.transcript();
    EXPECT_TRUE(contains(missing.err(), "run 'tqx5903 sim --card 0' in another")) << missing.transcript();
    ProgramRun simulated({"/usr/bin/python3", TQX_EXAMPLE_PY, "--library", TQX_LIBRARY_FILE, "--samples", "200",
                          "--simulate"},
                         none, bench.work());
    simulated.finish();
    EXPECT_EQ(simulated.status(), 0) << simulated.transcript();
    EXPECT_TRUE(contains(simulated.out(), "card 0: 200 scans")) << simulated.transcript();
}

}  // namespace

// USB and virtual cards together: the list holds both, and says why the
// library's own count (card 0's driver only) is smaller.
TEST(ToolList, ExplainsTheDriversCountWhenUsbAndVirtualCardsMix) {
    if (!std::filesystem::exists(std::filesystem::path(TQX_TOOL_PATH).parent_path() / "tqx5903-usb-sim"))
        GTEST_SKIP() << "built without the USB emulator";
    Bench bench({"--card", "3"});
    ASSERT_BENCH(bench);
    ProgramRun run({TQX_TOOL_PATH, "sim", "--usb", "--card", "5", "--", TQX_TOOL_PATH, "list"}, bench.environment(),
                   bench.work());
    run.finish(std::chrono::seconds(60));
    ASSERT_EQ(run.status(), 0) << run.transcript();
    EXPECT_TRUE(contains(run.out(), "2 cards found\n(TQX5903_GetDeviceCount gives 1: it counts only the cards of "
                                    "card 0's\ndriver, USB cards or virtual cards, not both)"))
        << run.transcript();
}

// sim says what to do when it cannot serve: a runtime directory that does
// not exist, or another server already serving there.
TEST(ToolSim, SaysWhatToDoWhenItCannotServe) {
    Bench bench({"--card", "0"});
    ASSERT_BENCH(bench);
    std::vector<std::string> missing;
    for (const auto& entry : bench.environment())
        if (entry.rfind("XDG_RUNTIME_DIR=", 0) != 0) missing.push_back(entry);
    missing.push_back("XDG_RUNTIME_DIR=" + bench.root() + "/no-such-dir");
    ProgramRun lost({TQX_TOOL_PATH, "sim", "--card", "1"}, missing, bench.work());
    lost.finish(std::chrono::seconds(30));
    EXPECT_EQ(lost.status(), 1) << lost.transcript();
    EXPECT_TRUE(contains(oneLine(lost.err()), "no-such-dir, which does not exist: set it to a directory of your own"))
        << lost.transcript();
    ProgramRun second({TQX_TOOL_PATH, "sim", "--card", "1"}, bench.environment(), bench.work());
    second.finish(std::chrono::seconds(30));
    EXPECT_EQ(second.status(), 1) << second.transcript();
    EXPECT_TRUE(contains(oneLine(second.err()), "another server is serving cards in")) << second.transcript();
    EXPECT_TRUE(contains(oneLine(second.err()), "stop it first to serve others")) << second.transcript();
}
