// tqx5903 acquire as a user meets it on a terminal and with files: the start
// at low rates, the progress line, the checks made before acquiring, the
// files a failed run leaves (none), the plot of many channels and long spans,
// and what the messages tell.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "tests/tools/terminal_run.h"
#include "tests/tools/tool_bench.h"

namespace {

using namespace tqx::test::tool;
using Clock = std::chrono::steady_clock;

// The names in `directory`, sorted.
std::vector<std::string> entries(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The library's start discards 512 samples: at 50 samples/s that is about
// 10 s, which the tool says at once; Ctrl-C then ends the wait at once.
TEST(ToolAcquireStart, SaysWhatItWaitsForAndCtrlCEndsTheWaitAtOnce) {
    Bench bench({"--card", "0"});
    ASSERT_BENCH(bench);
    std::ofstream(bench.file("low.csv")) << "an earlier run\n";
    ProgramRun run({TQX_TOOL_PATH, "acquire", "--channels", "8", "--rate", "50", "--seconds", "1", "--out", "low.csv"},
                   bench.environment(), bench.work());
    // Well inside the start's 10 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto signalled = Clock::now();
    run.signal(SIGINT);
    run.finish(std::chrono::seconds(30));
    const auto took = Clock::now() - signalled;
    EXPECT_EQ(run.status(), 130) << run.transcript();
    EXPECT_TRUE(contains(run.err(), "waiting for the card's first 512 samples: about 10.2 s at 50 samples/s\n(Ctrl-C"))
        << run.transcript();
    EXPECT_TRUE(contains(run.out(), "stopped by Ctrl-C while waiting for the start")) << run.transcript();
    // The remaining 8.5 s of the start were not waited for.
    EXPECT_LT(took, std::chrono::seconds(5)) << run.transcript();
    // Nothing came in: the earlier file is left as it was, with nothing beside it.
    EXPECT_EQ(readFile(bench.file("low.csv")), "an earlier run\n");
    EXPECT_TRUE(contains(run.out(), "no data came in: low.csv was not written")) << run.out();
    EXPECT_EQ(entries(bench.work()), (std::vector<std::string>{"low.csv"}));
}

// Each redraw of the progress line fits the terminal: 80 columns, then 50
// after a resize (the line is redrawn at the new width).
TEST(ToolAcquireProgress, FitsAn80ColumnTerminalAndFollowsAResize) {
    Bench bench({"--card", "0"});
    ASSERT_BENCH(bench);
    tqx::test::TerminalRun run({TQX_TOOL_PATH, "acquire", "--seconds", "2.5", "--frequency", "20000"},
                               bench.environment(), bench.work(), 80);
    ASSERT_TRUE(run.started());
    run.readFor(std::chrono::milliseconds(1200));
    const std::size_t atResize = run.output().size();
    run.resize(50);
    EXPECT_EQ(run.finish(std::chrono::seconds(30)), 0) << run.output();

    // The draws: what lies between carriage returns and line ends, without
    // the clear-to-end-of-line sequence.
    struct Draw {
        std::size_t at;
        std::string text;
    };
    std::vector<Draw> draws;
    const std::string& out = run.output();
    std::size_t start = 0;
    for (std::size_t i = 0; i <= out.size(); ++i) {
        if (i < out.size() && out[i] != '\r' && out[i] != '\n') continue;
        std::string piece = std::regex_replace(out.substr(start, i - start), std::regex("\x1b\\[K"), "");
        if (contains(piece, "words")) draws.push_back({start, piece});
        start = i + 1;
    }
    std::size_t before = 0, after = 0, widestBefore = 0;
    bool firstAfter = true;
    for (const auto& draw : draws) {
        if (draw.at < atResize) {
            ++before;
            widestBefore = std::max(widestBefore, draw.text.size());
            EXPECT_LE(draw.text.size(), 79u) << "[" << draw.text << "]";
        } else if (firstAfter) {
            firstAfter = false;  // may have been under way as the size changed
        } else {
            ++after;
            EXPECT_LE(draw.text.size(), 49u) << "[" << draw.text << "]";
        }
    }
    EXPECT_GE(before, 3u) << out;
    EXPECT_GE(after, 3u) << out;
    EXPECT_GT(widestBefore, 49u) << "the line did not use the wider terminal";
    // The summary still follows on lines of its own.
    EXPECT_TRUE(contains(out, "overrun: no")) << out;
}

// On a terminal the start's wait is counted on the progress line, which
// fits the terminal too.
TEST(ToolAcquireProgress, TheStartsWaitIsCountedOnTheLine) {
    Bench bench({"--card", "0"});
    ASSERT_BENCH(bench);
    // 512 samples at 200 samples/s: about 2.6 s.
    tqx::test::TerminalRun run({TQX_TOOL_PATH, "acquire", "--channels", "8", "--rate", "200", "--samples", "2"},
                               bench.environment(), bench.work(), 80);
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.finish(std::chrono::seconds(30)), 0) << run.output();
    const std::string plain = std::regex_replace(run.output(), std::regex("\x1b\\[K"), "");
    std::size_t counts = 0;
    std::istringstream pieces(std::regex_replace(plain, std::regex("\r"), "\n"));
    for (std::string piece; std::getline(pieces, piece);) {
        if (piece.rfind("waiting", 0) != 0 || !contains(piece, " s of about 2.6 s")) continue;
        ++counts;
        EXPECT_LE(piece.size(), 79u) << "[" << piece << "]";
    }
    EXPECT_GE(counts, 5u) << plain;
    EXPECT_TRUE(contains(plain, "waiting for the card's first 512 samples: 1.")) << plain;
}

// Where the results go and what draws the plot are checked before the card
// is touched: nothing is acquired, no library is loaded (so no error log is
// written), and the message names the path and the reason.
TEST(ToolAcquireChecks, OutputsAndGnuplotAreCheckedBeforeAcquiring) {
    Bench bench({"--card", "0"});
    ASSERT_BENCH(bench);
    std::filesystem::create_directory(bench.file("locked"));
    std::filesystem::create_directory(bench.file("adir.csv"));
    const struct {
        std::vector<std::string> args;
        std::string message;
        std::vector<std::string> environment;
    } cases[] = {
        {{"--out", "nodir/x.csv"}, "cannot write nodir/x.csv: No such file or directory", {}},
        {{"--out", "/tmp/nodir-tqx5903/x.bin"}, "cannot write /tmp/nodir-tqx5903/x.bin: No such file or directory", {}},
        {{"--plot", "nodir/x.png"}, "cannot write nodir/x.png: No such file or directory", {}},
        {{"--out", "adir.csv"}, "cannot write adir.csv: Is a directory", {}},
        {{"--plot", "x.png"}, "--plot needs gnuplot, which is not installed", {"PATH=" + bench.file("locked")}},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        args.insert(args.begin(), "acquire");
        const auto run = bench.tool(args, c.environment);
        EXPECT_EQ(run.status(), 1) << run.transcript();
        EXPECT_TRUE(contains(run.err(), c.message)) << run.transcript();
        EXPECT_EQ(run.out(), "") << run.transcript();
    }
    EXPECT_EQ(entries(bench.work()), (std::vector<std::string>{"adir.csv", "locked"}));
}

// A run that fails before its first sample leaves no file, and an earlier
// file of the same name stays; so does a run ended at once by a second
// Ctrl-C.
TEST(ToolAcquireFiles, FailedRunsLeaveNoMisleadingFiles) {
    Bench bench({"--card", "0"});
    ASSERT_BENCH(bench);
    std::ofstream(bench.file("data.csv")) << "an earlier run\n";
    // Channel 0 reads analog output 0, which stays at code 0: it never
    // crosses +5 V.
    const auto never = bench.tool({"acquire", "--channels", "0-1", "--trigger", "rising", "--trigger-level", "5000",
                                   "--out", "data.csv", "--plot", "never.png"});
    EXPECT_EQ(never.status(), 1) << never.transcript();
    EXPECT_TRUE(contains(oneLine(never.err()), "no trigger within the card's read timeout of 1 s")) << never.transcript();
    EXPECT_TRUE(contains(never.err(), "waiting for the trigger (ch0 rising through 5000 mV")) << never.transcript();
    EXPECT_EQ(readFile(bench.file("data.csv")), "an earlier run\n");
    EXPECT_EQ(entries(bench.work()), (std::vector<std::string>{"TQX5903Err.log", "data.csv"}));

    ProgramRun run({TQX_TOOL_PATH, "acquire", "--seconds", "60", "--frequency", "20000", "--out", "twice.csv"},
                   bench.environment(), bench.work());
    // Interrupted twice once data is being written (under its temporary name).
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!bench.writing("twice.csv", 8192) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(bench.writing("twice.csv", 8192)) << "no data is being written";
    run.signal(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    run.signal(SIGINT);
    run.finish(std::chrono::seconds(30));
    EXPECT_EQ(run.status(), 130) << run.transcript();
    // Ended at once, the unfinished file is removed; had the first stop
    // finished before the second signal came, the file is whole.
    const auto left = entries(bench.work());
    if (left.size() == 3) {
        EXPECT_EQ(left[2], "twice.csv");
        const std::string csv = readFile(bench.file("twice.csv"));
        EXPECT_EQ(csv.rfind("time_s,ch0_V,ch1_V\n", 0), 0u);
        EXPECT_EQ(csv.back(), '\n');
        EXPECT_TRUE(contains(run.out(), "stopped by Ctrl-C; the data read until then is kept")) << run.transcript();
    } else {
        EXPECT_EQ(left, (std::vector<std::string>{"TQX5903Err.log", "data.csv"}));
    }
}

// --out - puts the CSV on standard output and nothing else; the summary goes
// to standard error, and counts of one are singular.
TEST(ToolAcquireFiles, CsvOnStandardOutput) {
    Bench bench({"--card", "0"});
    ASSERT_BENCH(bench);
    const auto run = bench.tool({"acquire", "--channels", "8", "--rate", "100000", "--samples", "1", "--out", "-"});
    ASSERT_EQ(run.status(), 0) << run.transcript();
    const auto lines = readCsvText(run.out());
    ASSERT_EQ(lines.size(), 2u) << run.out();
    EXPECT_EQ(lines[0], (std::vector<std::string>{"time_s", "ch8_V"}));
    EXPECT_TRUE(contains(run.err(), "card 0 (physical ID 0), channel 8, 100000 samples/s")) << run.err();
    EXPECT_TRUE(contains(run.err(), "words read: 1 (1 whole scan, ")) << run.err();
    // The library's log of this run is empty: no file is left for it.
    EXPECT_EQ(entries(bench.work()), (std::vector<std::string>{}));
    EXPECT_FALSE(contains(run.err(), "TQX5903Err.log")) << run.err();
}

// A run in which library calls failed keeps the library's log and says
// where it is; an empty log that was there before is left alone.
TEST(ToolAcquireFiles, TheLibraryLogIsKeptAndNamedOnlyWhenItHoldsEntries) {
    Bench bench({"--card", "0"});
    ASSERT_BENCH(bench);
    auto run = bench.tool({"di", "--card", "7"});
    EXPECT_EQ(run.status(), 1) << run.transcript();
    EXPECT_TRUE(contains(run.err(), "the library logged the calls that failed in\n  " + bench.work() + "/TQX5903Err.log"))
        << run.transcript();
    EXPECT_GT(std::filesystem::file_size(bench.file("TQX5903Err.log")), 0u);
    std::ofstream(bench.file("TQX5903Err.log"), std::ios::trunc).close();
    run = bench.tool({"di"});
    EXPECT_EQ(run.status(), 0) << run.transcript();
    EXPECT_EQ(entries(bench.work()), (std::vector<std::string>{"TQX5903Err.log"}));
}

// A rate the card's clock divider cannot make is said before the start,
// with the rate it runs at and the two nearest it makes; an exact one is not.
TEST(ToolAcquireStart, ARateTheCardCannotMakeIsSaidAtTheStart) {
    Bench bench({"--card", "0"});
    ASSERT_BENCH(bench);
    auto run = bench.tool({"acquire", "--frequency", "30000000", "--samples", "3"});
    // At 40 MHz the card may overrun, which has its own exit status.
    ASSERT_EQ(run.status(), contains(run.out(), "overrun: yes") ? 3 : 0) << run.transcript();
    EXPECT_TRUE(contains(run.err(), "the card cannot sample at 30000000 samples/s (--frequency or the stored "
                                    "Frequency): it divides its 40 MHz "
                                    "clock by a whole number, so this runs at 40000000 samples/s (+33.3 %); the "
                                    "nearest rates it makes are 20000000 and 40000000"))
        << run.transcript();
    run = bench.tool({"acquire", "--frequency", "80000", "--samples", "3"});
    ASSERT_EQ(run.status(), 0) << run.transcript();
    EXPECT_FALSE(contains(run.err(), "cannot sample")) << run.transcript();
}

// --rate counts scans per second of each channel, as the Python package
// does; --frequency is the card's total. A per-channel rate the divider
// cannot make is said in its own terms, and a rate that could only have
// meant the old total is refused with the way to say it.
TEST(ToolAcquireStart, RateIsPerChannelAndFrequencyIsTheTotal) {
    Bench bench({"--card", "0"});
    ASSERT_BENCH(bench);
    auto run = bench.tool({"acquire", "--channels", "8-11", "--rate", "20000", "--samples", "3"});
    ASSERT_EQ(run.status(), 0) << run.transcript();
    EXPECT_TRUE(contains(run.out(), "80000 samples/s (20000 scans/s per channel)")) << run.transcript();
    run = bench.tool({"acquire", "--channels", "8-11", "--frequency", "80000", "--samples", "3"});
    ASSERT_EQ(run.status(), 0) << run.transcript();
    EXPECT_TRUE(contains(run.out(), "80000 samples/s (20000 scans/s per channel)")) << run.transcript();
    run = bench.tool({"acquire", "--channels", "8-10", "--rate", "7000000", "--samples", "3"});
    // At 20 MHz the card may overrun, which has its own exit status.
    ASSERT_EQ(run.status(), contains(run.out(), "overrun: yes") ? 3 : 0) << run.transcript();
    EXPECT_TRUE(contains(run.err(), "cannot scan at 7000000 scans/s per channel (--rate)")) << run.transcript();
    EXPECT_TRUE(contains(run.err(), "this runs at\n6666666.667 scans/s per channel (-4.76 %)")) << run.transcript();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"acquire", "--channels", "0-15", "--rate", "4000000", "--samples", "3"},
          {"acquire", "--rate", "20000", "--frequency", "80000", "--samples", "3"},
          {"acquire", "--rate", "100", "--rate", "200", "--samples", "3"}}) {
        run = bench.tool(args);
        EXPECT_EQ(run.status(), 2) << run.transcript();
    }
    run = bench.tool({"acquire", "--channels", "0-15", "--rate", "4000000", "--samples", "3"});
    EXPECT_TRUE(contains(run.err(), "(--rate counts each channel; the card's total is --frequency)")) << run.transcript();
}

// What gnuplot is given, seen through a stand-in that keeps its script and
// data: sixteen traces in sixteen colours, and a long span as its envelope,
// one minimum and one maximum per pixel column.
TEST(ToolAcquirePlot, SixteenDistinctTracesAndTheEnvelopeOfALongSpan) {
    Bench bench({"--card", "0"});
    ASSERT_BENCH(bench);
    const std::string bin = bench.root() + "/fakebin", kept = bench.root() + "/kept";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(kept);
    std::ofstream(bin + "/gnuplot") << "#!/bin/sh\ncp \"$1\" scans.dat '" << kept << "/'\nprintf fakepng > plot.png\n";
    std::filesystem::permissions(bin + "/gnuplot", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    // 16 channels at 25,000 scans/s for 1 s: 25,000 scans, more than the
    // picture's columns.
    const auto run = bench.tool({"acquire", "--channels", "0-15", "--frequency", "400000", "--seconds", "1", "--plot",
                                 "all.png", "--plot-span", "0"},
                                {"PATH=" + bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")});
    ASSERT_EQ(run.status(), 0) << run.transcript();
    EXPECT_EQ(readFile(bench.file("all.png")), "fakepng");

    const std::string script = readFile(kept + "/plot.gp");
    // Sixteen colours that an eye tells apart (no two nearly the same), drawn
    // translucent in an envelope so that no channel hides another.
    std::vector<std::array<int, 3>> colours;
    const std::regex colour("lc rgb '#60([0-9a-f]{6})' title 'ch (\\d+)'");
    for (auto it = std::sregex_iterator(script.begin(), script.end(), colour); it != std::sregex_iterator(); ++it) {
        const unsigned rgb = std::stoul((*it)[1], nullptr, 16);
        colours.push_back({static_cast<int>(rgb >> 16), static_cast<int>((rgb >> 8) & 0xff), static_cast<int>(rgb & 0xff)});
    }
    ASSERT_EQ(colours.size(), 16u) << script;
    for (std::size_t a = 0; a < colours.size(); ++a)
        for (std::size_t b = a + 1; b < colours.size(); ++b) {
            const int dr = colours[a][0] - colours[b][0], dg = colours[a][1] - colours[b][1],
                      db = colours[a][2] - colours[b][2];
            EXPECT_GT(dr * dr + dg * dg + db * db, 50 * 50) << "channels " << a << " and " << b;
        }
    EXPECT_TRUE(contains(script, "set offsets 0, 0, graph 0.04, graph 0.04")) << script;
    EXPECT_TRUE(contains(script, "minimum and maximum per pixel column")) << script;

    std::istringstream data(readFile(kept + "/scans.dat"));
    std::size_t rows = 0;
    double lowest = 100, highest = -100, channel0 = 0;
    for (std::string line; std::getline(data, line); ++rows) {
        std::istringstream values(line);
        std::vector<double> row{std::istream_iterator<double>(values), std::istream_iterator<double>()};
        ASSERT_EQ(row.size(), 17u) << line;
        lowest = std::min(lowest, row[9]);  // channel 8, a full-scale sine
        highest = std::max(highest, row[9]);
        channel0 = row[1];
    }
    EXPECT_GT(rows, 1000u);
    EXPECT_LE(rows, 2002u);
    EXPECT_LT(lowest, -9.9);
    EXPECT_GT(highest, 9.9);
    EXPECT_EQ(channel0, -10.0);  // analog output 0 at code 0
}

// A card that is not there: the message says which cards are, or how to
// get one.
TEST(ToolMessages, AMissingCardSaysWhichCardsThereAreOrHowToGetOne) {
    Bench bench({"--card", "5", "--card", "3"});
    ASSERT_BENCH(bench);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"acquire", "--card", "7"},
                                                 {"di", "--card", "2"}, {"ao", "0", "1", "--phys", "9"}}) {
        const auto run = bench.tool(args);
        EXPECT_EQ(run.status(), 1) << run.transcript();
        // What happened in the user's terms first, the library's text after it.
        const std::string what = args[1] == "--phys" || args.size() > 3 ? "no card with physical ID 9" : "no card " + args.back();
        EXPECT_EQ(oneLine(run.err()).find("tqx5903 " + args[0] + ": " + what + ": cards 0"), 0u) << run.transcript();
        EXPECT_TRUE(contains(oneLine(run.err()), ": cards 0 (physical ID 5) and 1 (physical ID 3) are present (the library: "))
            << run.transcript();
        EXPECT_TRUE(contains(run.err(), "tqx5903 list shows them.")) << run.transcript();
    }
    const std::string empty = bench.root() + "/nocards";
    std::filesystem::create_directory(empty);
    std::filesystem::permissions(empty, std::filesystem::perms::owner_all);
    for (const char* command : {"di", "acquire"}) {
        const auto run = bench.tool({command}, {"XDG_RUNTIME_DIR=" + empty});
        EXPECT_EQ(run.status(), 1) << run.transcript();
        EXPECT_TRUE(contains(run.err(), "tqx5903 " + std::string(command) + ": no card 0: no card is present\n"))
            << run.transcript();
        EXPECT_TRUE(contains(run.err(), "To work without a card, add --simulate")) << run.transcript();
        EXPECT_TRUE(contains(run.err(), "or run 'tqx5903 sim --card 0' in another terminal")) << run.transcript();
    }
}

// acquire --help explains every option of its synopsis on a line of its own.
TEST(ToolMessages, AcquireHelpHasALineForEveryOption) {
    Bench bench({"--card", "0"});
    ASSERT_BENCH(bench);
    const auto run = bench.tool({"acquire", "--help"});
    ASSERT_EQ(run.status(), 0) << run.transcript();
    const std::string& help = run.out();
    std::smatch details;
    ASSERT_TRUE(std::regex_search(help, details, std::regex("\n  [^ ]")));
    const std::string synopsis = help.substr(0, static_cast<std::size_t>(details.position(0)));
    const std::regex option("--[a-z-]+");
    std::size_t options = 0;
    for (auto it = std::sregex_iterator(synopsis.begin(), synopsis.end(), option); it != std::sregex_iterator();
         ++it, ++options) {
        const std::string name = it->str();
        const std::regex line("\n  (--[a-z-]+ [A-Z.]+, )?" + name + "[ ,]");
        EXPECT_TRUE(std::regex_search(help, line)) << name << " has no line of its own:\n" << help;
    }
    EXPECT_GE(options, 13u) << synopsis;
    for (const auto& text : {help, bench.tool({"list"}).out()}) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            EXPECT_TRUE(line.empty() || line.back() != ' ') << "trailing blanks: [" << line << "]";
    }
}

// The C example's time limit covers the start: at 10 samples/s the start
// alone takes 51 s, and a limit of 2 s ends it.
TEST(Examples, TheCExamplesTimeLimitCoversTheStart) {
    Bench bench({"--card", "0"});
    ASSERT_BENCH(bench);
    const auto started = Clock::now();
    ProgramRun c({TQX_EXAMPLE_C, "0", "8", "8", "10", "20", "2"}, bench.environment(), bench.work());
    c.finish(std::chrono::seconds(40));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10)) << c.transcript();
    EXPECT_EQ(c.status(), 1) << c.transcript();
    EXPECT_TRUE(contains(c.err(), "the time limit of 2 s ended the acquisition after 0 of 20 words")) << c.transcript();
}

}  // namespace

namespace {

// No file of `directory` is an unfinished output (".NAME.tqx5903-XXXXXX")
// or a virtual card's directory ("tqx5903-sim-XXXXXX").
std::vector<std::string> leftBehind(const std::string& directory) {
    std::vector<std::string> left;
    for (const std::string& name : entries(directory))
        if (name.find(".tqx5903-") != std::string::npos || name.rfind("tqx5903-sim-", 0) == 0) left.push_back(name);
    return left;
}

// Starts `acquire --simulate` writing CSV rows and a plot, and waits until
// rows arrive.
std::unique_ptr<ProgramRun> startWriting(Bench& bench) {
    auto run = std::make_unique<ProgramRun>(
        std::vector<std::string>{TQX_TOOL_PATH, "acquire", "--simulate", "--seconds", "60", "--channels", "8-9",
                                 "--rate", "10000", "--out", "t.csv", "--plot", "t.png"},
        bench.environment(), bench.work());
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!bench.writing("t.csv", 8192) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return run;
}

}  // namespace

// A closed terminal (SIGHUP), a reader gone (SIGPIPE) and SIGTERM end a run
// as Ctrl-C does: the data so far kept, the summary naming the signal, the
// exit status 128 + the signal, and no temporary file or card directory left.
TEST(ToolAcquireSignals, HangupPipeAndTerminateKeepTheDataAndLeaveNothing) {
    for (const auto& [number, name] : {std::pair{SIGHUP, "SIGHUP"}, {SIGPIPE, "SIGPIPE"}, {SIGTERM, "SIGTERM"}}) {
        SCOPED_TRACE(name);
        Bench bench({"--card", "0"});
        ASSERT_BENCH(bench);
        auto run = startWriting(bench);
        ASSERT_TRUE(bench.writing("t.csv", 8192)) << "no rows arrive";
        run->signal(number);
        run->finish(std::chrono::seconds(30));
        EXPECT_EQ(run->status(), 128 + number) << run->transcript();
        EXPECT_TRUE(contains(run->out(), std::string("stopped by ") + name + "; the data read until then is kept"))
            << run->transcript();
        EXPECT_FALSE(contains(run->out(), "Ctrl-C")) << run->transcript();
        EXPECT_GT(readCsv(bench.file("t.csv")).size(), 1u);
        EXPECT_EQ(leftBehind(bench.work()), std::vector<std::string>{});
        EXPECT_EQ(leftBehind(bench.root()), std::vector<std::string>{});
    }
}

// Two quick Ctrl-C end the tool at once: the unfinished files and the
// virtual card's directory go with it.
TEST(ToolAcquireSignals, TwoQuickCtrlCLeaveNothingBehind) {
    Bench bench({"--card", "0"});
    ASSERT_BENCH(bench);
    auto run = startWriting(bench);
    ASSERT_TRUE(bench.writing("t.csv", 8192)) << "no rows arrive";
    run->signal(SIGINT);
    // Apart, so that they are two signals and not one pending twice.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    run->signal(SIGINT);
    run->finish(std::chrono::seconds(30));
    EXPECT_EQ(run->status(), 130) << run->transcript();
    EXPECT_EQ(leftBehind(bench.work()), std::vector<std::string>{});
    EXPECT_EQ(leftBehind(bench.root()), std::vector<std::string>{});
}

// `--out - | head -2`: the reader goes away, the run ends as on SIGPIPE with
// the summary on standard error, and nothing is left.
TEST(ToolAcquireSignals, AReaderThatGoesAwayEndsTheRun) {
    Bench bench({"--card", "0"});
    ASSERT_BENCH(bench);
    ProgramRun run({"/bin/bash", "-c",
                    std::string(TQX_TOOL_PATH) +
                        " acquire --simulate --seconds 60 --rate 10000 --out - | head -2 >/dev/null; "
                        "exit ${PIPESTATUS[0]}"},
                   bench.environment(), bench.work());
    run.finish(std::chrono::seconds(30));
    EXPECT_EQ(run.status(), 128 + SIGPIPE) << run.transcript();
    EXPECT_TRUE(contains(run.err(), "stopped by SIGPIPE")) << run.transcript();
    EXPECT_EQ(leftBehind(bench.work()), std::vector<std::string>{});
    EXPECT_EQ(leftBehind(bench.root()), std::vector<std::string>{});
}

// Samples lost to an overrun give an exit status of their own, so that a
// script can tell; the data read is still written.
TEST(ToolAcquireExit, AnOverrunHasItsOwnExitStatus) {
    Bench bench({"--card", "0"});
    ASSERT_BENCH(bench);
    ProgramRun run({"/bin/bash", "-c",
                    std::string(TQX_TOOL_PATH) +
                        " acquire --seconds 2 --channels 0-15 --rate 100000 --out - | (sleep 4; cat >/dev/null); "
                        "exit ${PIPESTATUS[0]}"},
                   bench.environment(), bench.work());
    run.finish(std::chrono::seconds(60));
    ASSERT_TRUE(contains(run.err(), "overrun: yes")) << run.transcript();
    EXPECT_EQ(run.status(), 3) << run.transcript();
}

// Every help text, usage message and common message of the tool fits an
// 80-column terminal: a longer line wraps mid-word there, and a wrapped
// example cannot be pasted.
TEST(ToolTerminal, HelpUsageAndMessagesFitEightyColumns) {
    Bench bench({"--card", "0"});
    ASSERT_BENCH(bench);
    const std::vector<std::vector<std::string>> runs = {
        {"--help"}, {}, {"bogus"}, {"--version"},
        {"list", "--help"}, {"acquire", "--help"}, {"ao", "--help"}, {"do", "--help"}, {"di", "--help"},
        {"counter", "--help"}, {"trig", "--help"}, {"settings", "--help"}, {"sim", "--help"}, {"scope", "--help"},
        {"sim", "--usb", "--help"}, {"sim", "--bogus"}, {"sim", "--usb", "--card", "5"},
        {"acquire", "--bogus"}, {"counter", "--bogus"}, {"settings", "--bogus"}, {"list", "extra"},
        {"acquire", "--channels", "0-15", "--rate", "4000000"},
        {"acquire", "--channels", "8", "--rate", "300", "--samples", "1"},
        {"acquire", "--channels", "8", "--trigger", "rising", "--rate", "300", "--samples", "1"},
        {"list"}, {"di", "--card", "7"}, {"settings", "save", "Foo=1"},
    };
    for (const auto& args : runs) {
        std::vector<std::string> argv{TQX_TOOL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        tqx::test::TerminalRun run(argv, bench.environment(), bench.work(), 80);
        ASSERT_TRUE(run.started());
        run.finish(std::chrono::seconds(30));
        // The progress line redraws itself within the width; the lines that
        // end are what is checked.
        std::istringstream lines(std::regex_replace(run.output(), std::regex("\x1b\\[K"), ""));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (const auto redraw = line.rfind('\r'); redraw != std::string::npos) line = line.substr(redraw + 1);
            std::size_t columns = 0;
            for (const unsigned char c : line) columns += (c & 0xC0) != 0x80;  // UTF-8: one per character
            EXPECT_LE(columns, 80u) << "tqx5903 " << testing::PrintToString(args) << ":\n[" << line << "]";
        }
    }
}

// The virtual card's test sines alias when scanned below twice their
// frequency (at 50 scans/s channel 8's 100 Hz reads as a flat line): the
// tool says so, and only then.
TEST(ToolAcquireStart, ARateThatAliasesAVirtualCardsSineIsSaid) {
    Bench bench({"--card", "0"});
    ASSERT_BENCH(bench);
    auto run = bench.tool({"acquire", "--simulate", "--channels", "8-15", "--rate", "1000", "--samples", "2"});
    ASSERT_EQ(run.status(), 0) << run.transcript();
    EXPECT_TRUE(contains(oneLine(run.err()), "the virtual card's ch15 carries a 800 Hz sine; 1000 scans/s per channel "
                                             "is below twice that, so it aliases (give --rate above 1600"))
        << run.transcript();
    run = bench.tool({"acquire", "--simulate", "--channels", "8-15", "--rate", "2000", "--samples", "2"});
    ASSERT_EQ(run.status(), 0) << run.transcript();
    EXPECT_FALSE(contains(run.err(), "aliases")) << run.transcript();
}

// Numbers as a person writes them: no "-0.0000", no exponents for short
// times, codes as whole numbers.
TEST(ToolAcquireFiles, TheSummaryWritesNumbersAsAPersonDoes) {
    Bench bench({"--card", "0"});
    ASSERT_BENCH(bench);
    auto run = bench.tool({"acquire", "--channels", "0-1", "--frequency", "25000", "--samples", "1", "--codes"});
    ASSERT_EQ(run.status(), 0) << run.transcript();
    EXPECT_TRUE(contains(run.out(), "(1 whole scan, 0.00008 s)")) << run.out();
    EXPECT_TRUE(std::regex_search(run.out(), std::regex("ch0 +0 +0 +0\\.000 +0\\.000\n"))) << run.out();
    run = bench.tool({"acquire", "--channels", "0", "--samples", "4"});
    ASSERT_EQ(run.status(), 0) << run.transcript();
    EXPECT_FALSE(contains(run.out(), "-0.0000")) << run.out();
    EXPECT_FALSE(contains(run.out(), "e-0")) << run.out();
}
