// tqx5903 acquire: reads the analog inputs of a card for a while and writes
// what came in to a CSV or raw file, a plot and a summary.
//
// The acquisition starts from the card's stored parameters (what
// TQX5903_LoadParaAD gives: the settings saved for the card, or the
// defaults); the options change only what they name.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "tools/acquisition.h"
#include "tools/cli.h"
#include "tools/commands.h"
#include "tools/output_file.h"
#include "tools/plot.h"
#include "tools/progress_line.h"
#include "tools/recording.h"
#include "tools/scans.h"

namespace tqx::tool {
namespace {

constexpr std::string_view kUsage =
    "tqx5903 acquire [--card L | --phys P] [--simulate] [--channels A-B] [--rate HZ]\n"
    "                [--samples N | --seconds S] [--trigger rising|falling|none] [--trigger-level MV]\n"
    "                [--out FILE.csv|FILE.bin|FILE.h5|-] [--codes] [--plot FILE.png] [--plot-span S]\n"
    "  Starts from the card's stored parameters (tqx5903 settings); the options change what they name.\n"
    "  --card L, --phys P  the card by logical ID (default 0) or physical ID\n"
    "  --simulate          acquire from a private virtual card started for this command\n"
    "  --channels A-B      channels scanned in turn, 0-15 (8-15 carry the virtual card's test sines)\n"
    "  --rate HZ           samples per second over all channels (the card's Frequency): 40 MHz divided\n"
    "                      by a whole number, so 40000000, 20000000, 13333333, ... down to 1\n"
    "  --samples N         samples per channel, that is scans\n"
    "  --seconds S         or the time to acquire for (default 1 s)\n"
    "  --trigger DIR       rising or falling: start when channel A crosses the trigger level; none: at once\n"
    "  --trigger-level MV  the trigger level, -10000 to 10000 mV (default 0 mV)\n"
    "  --out FILE.csv      one row per scan: time_s and one column per channel, in volts\n"
    "  --out FILE.bin      the raw 16-bit sample words as read (channel << 12 | code), little-endian\n"
    "  --out FILE.h5       an HDF5 recording: the codes with the rate, channels, scale, card and trigger\n"
    "  --out -             the CSV on standard output (the summary then goes to standard error)\n"
    "  --codes             the CSV and the summary in 12-bit codes (0-4095) instead of volts\n"
    "  --plot FILE.png     the channels against time, drawn by gnuplot\n"
    "  --plot-span S       seconds the plot shows from the start (default: 500 scans; 0: everything);\n"
    "                      more scans than pixel columns are drawn as their minimum and maximum per column\n"
    "  The start waits for the card's first 512 samples (the library discards them), and a trigger\n"
    "  must come within the card's read timeout of 1 s. Files are written only when data came in.\n"
    "  Exit status: 0 done, 1 a library call or a file failed, 2 bad arguments, 130 stopped by Ctrl-C";

constexpr int kTriggerOnLevel = 1;  // TriggerMode: start when the first channel crosses the level
constexpr int kTriggerRising = 0;   // TriggerDir codes
constexpr int kTriggerFalling = 1;
constexpr std::int64_t kTriggerLevelLimitMv = 10'000;

// Each read brings about 1/20 s of samples: the progress bar moves smoothly
// and Ctrl-C loses little, and reads stay well inside the card's buffer.
constexpr double kReadsPerSecond = 20.0;
constexpr std::uint32_t kMaxChunkWords = 32'768;
// Without --plot-span the plot shows the first 500 scans: enough periods of
// a signal to see its shape, few enough to tell one period from the next.
constexpr std::uint64_t kDefaultPlotScans = 500;

// Raw files go through the library's file objects: write access, create or
// empty the file, others may read it meanwhile, not inherited by gnuplot.
constexpr std::int32_t kRawFileMode =
    TQX5903_FILE_WRITE | TQX5903_FILE_CREATE | TQX5903_FILE_SHARE_DENY_WRITE | TQX5903_FILE_NO_INHERIT;

struct Options {
    CardChoice card;
    std::optional<std::pair<int, int>> channels;
    std::optional<std::int32_t> rate;
    std::optional<std::int64_t> samples;
    std::optional<double> seconds;
    std::optional<int> triggerDir;  // -1 switches the trigger off
    std::optional<std::int32_t> triggerLevelMv;
    std::string out;
    bool rawOut = false;
    bool recordingOut = false;  // an HDF5 recording
    bool toStdout = false;  // --out -: the CSV on standard output
    bool codes = false;
    std::string plot;
    std::optional<double> plotSpan;
};

bool endsWith(std::string text, std::string_view suffix) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::pair<int, int> parseChannels(const std::string& text) {
    const auto dash = text.find('-', 1);
    const auto last = kChannelCount - 1;
    const int first = static_cast<int>(parseInteger(text.substr(0, dash), 0, last, "--channels"));
    const int final = dash == std::string::npos
                          ? first
                          : static_cast<int>(parseInteger(text.substr(dash + 1), 0, last, "--channels"));
    if (final < first) throw UsageError("--channels A-B needs A <= B, not '" + text + "'");
    return {first, final};
}

Options parseOptions(ArgList& args) {
    Options options;
    options.card = CardChoice::parse(args);
    if (const auto text = args.value("channels")) options.channels = parseChannels(*text);
    if (const auto text = args.value("rate"))
        options.rate = static_cast<std::int32_t>(parseInteger(*text, kMinSampleRate, kMaxSampleRate, "--rate"));
    const auto samples = args.value("samples");
    const auto seconds = args.value("seconds");
    if (samples && seconds) throw UsageError("give --samples or --seconds, not both");
    if (samples) options.samples = parseInteger(*samples, 1, 1'000'000'000'000, "--samples (per channel)");
    if (seconds) options.seconds = parseNumber(*seconds, 1e-6, 1e6, "--seconds");
    if (const auto text = args.value("trigger")) {
        if (*text == "rising") options.triggerDir = kTriggerRising;
        else if (*text == "falling") options.triggerDir = kTriggerFalling;
        else if (*text == "none") options.triggerDir = -1;
        else throw UsageError("--trigger must be rising, falling or none, not '" + *text + "'");
    }
    if (const auto text = args.value("trigger-level"))
        options.triggerLevelMv = static_cast<std::int32_t>(
            parseInteger(*text, -kTriggerLevelLimitMv, kTriggerLevelLimitMv, "--trigger-level (mV)"));
    if (const auto text = args.value("out")) {
        options.out = *text;
        if (options.out == "-") options.toStdout = true;
        else if (endsWith(options.out, ".bin")) options.rawOut = true;
        else if (endsWith(options.out, ".h5")) options.recordingOut = true;
        else if (!endsWith(options.out, ".csv")) throw UsageError("--out must name a .csv, .bin or .h5 file, or be -");
    }
    options.codes = args.flag("codes");
    if (const auto text = args.value("plot")) {
        options.plot = *text;
        if (!endsWith(options.plot, ".png")) throw UsageError("--plot must name a .png file");
    }
    if (const auto text = args.value("plot-span")) options.plotSpan = parseNumber(*text, 0, 1e6, "--plot-span");
    if (!args.finish().empty()) throw UsageError("acquire takes no arguments besides its options");
    return options;
}

// The raw sample words as read, written through one of the library's file
// objects (which needs an open card, though it does not use it).
class RawWordFile {
public:
    // `path` is where the words go meanwhile; `shownAs` names it in messages.
    RawWordFile(TQX5903_HANDLE card, const std::string& path, const std::string& shownAs) {
        handle_ = TQX5903_CreateFileObject(card, path.c_str(), kRawFileMode);
        if (handle_ == TQX5903_INVALID_HANDLE || handle_ == nullptr) {
            handle_ = TQX5903_INVALID_HANDLE;
            // The library logs nothing for a failed open; its last-error
            // value is the system's reason.
            LibraryFailure failure = LibraryFailure::capture("TQX5903_CreateFileObject");
            failure.hint = "cannot write " + shownAs + " through the library's file objects";
            throw LibraryError(failure);
        }
    }
    ~RawWordFile() {
        if (handle_ != TQX5903_INVALID_HANDLE) TQX5903_ReleaseFile(handle_);
    }
    RawWordFile(const RawWordFile&) = delete;
    RawWordFile& operator=(const RawWordFile&) = delete;

    void write(std::span<const std::uint16_t> words) {
        require(TQX5903_WriteFile(handle_, words.data(), static_cast<std::uint32_t>(words.size_bytes())),
                "TQX5903_WriteFile");
    }
    void close() {
        const TQX5903_HANDLE handle = std::exchange(handle_, TQX5903_INVALID_HANDLE);
        require(TQX5903_ReleaseFile(handle), "TQX5903_ReleaseFile");
    }

private:
    TQX5903_HANDLE handle_ = TQX5903_INVALID_HANDLE;
};

std::string channelRange(int first, int last) {
    return first == last ? "channel " + std::to_string(first)
                         : "channels " + std::to_string(first) + "-" + std::to_string(last);
}

// "1 word", "2 words".
std::string count(std::uint64_t n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string formatRate(double rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", rate);
    return text;
}

// The card makes 40 MHz / divider samples per second for a whole-number
// divider; a rate that is not of that form is said at the start, with the
// two nearest the card makes.
void noteUnattainableRate(const ADPara& para, const SampleClock& clock, bool fromOption) {
    const double actual = clock.sampleRate();
    if (actual == static_cast<double>(para.Frequency)) return;
    const auto divider = static_cast<std::int64_t>(kBaseClockHz) / para.Frequency;
    const double percent = (actual - para.Frequency) * 100.0 / para.Frequency;
    std::fprintf(stderr,
                 "tqx5903 acquire: the card cannot sample at %d samples/s (%s): it divides its 40 MHz "
                 "clock by a whole number, so this runs at %s samples/s (%+.3g %%); the nearest rates it "
                 "makes are %s and %s\n",
                 para.Frequency, fromOption ? "--rate" : "the stored Frequency", formatRate(actual).c_str(),
                 percent, formatRate(kBaseClockHz / static_cast<double>(divider + 1)).c_str(),
                 formatRate(actual).c_str());
}

// Says what the start waits for when that takes long enough to notice: the
// library reads and discards the card's first 512 samples, and a trigger
// first has to come.
void noteStartupWait(const ADPara& para, const SampleClock& clock, bool trigger, std::int32_t levelMv) {
    const double seconds = static_cast<double>(kWordsDiscardedAtStart) / clock.sampleRate();
    const std::string samples = "the card's first " + std::to_string(kWordsDiscardedAtStart) + " samples";
    if (trigger) {
        std::fprintf(stderr,
                     "waiting for the trigger (ch%d %s through %d mV, within the card's 1 s read timeout), then "
                     "%s: about %.3g s at %s samples/s (Ctrl-C stops)\n",
                     para.FirstChannel, para.TriggerDir == kTriggerFalling ? "falling" : "rising", levelMv,
                     samples.c_str(), seconds, formatRate(clock.sampleRate()).c_str());
    } else if (seconds >= 1.0) {
        std::fprintf(stderr, "waiting for %s: about %.3g s at %s samples/s (Ctrl-C stops)\n", samples.c_str(),
                     seconds, formatRate(clock.sampleRate()).c_str());
    }
    std::fflush(stderr);
}

void printSummary(std::FILE* to, const ADPara& para, const SampleClock& clock, const AcquisitionResult& result,
                  std::uint64_t scans, std::uint64_t skipped, const std::vector<ChannelStats>& stats,
                  Units units, std::int32_t logicalId, std::int32_t physicalId, std::int32_t triggerLevelMv) {
    const int channels = para.LastChannel - para.FirstChannel + 1;
    const double rate = clock.sampleRate();
    std::fprintf(to, "card %d (physical ID %d), %s, %.10g samples/s (%.10g scans/s per channel)\n", logicalId,
                 physicalId, channelRange(para.FirstChannel, para.LastChannel).c_str(), rate, rate / channels);
    if (para.TriggerMode == kTriggerOnLevel && (para.TriggerDir == kTriggerRising || para.TriggerDir == kTriggerFalling))
        std::fprintf(to, "trigger: ch%d %s through %d mV; time 0 is the crossing\n", para.FirstChannel,
                     para.TriggerDir == kTriggerRising ? "rising" : "falling", triggerLevelMv);
    else if (para.TriggerMode != 0)
        std::fprintf(to, "trigger: mode %d, direction %d at %d mV on ch%d\n", para.TriggerMode, para.TriggerDir,
                     triggerLevelMv, para.FirstChannel);
    if (!result.started) {
        std::fprintf(to, "stopped by Ctrl-C while waiting for the start; nothing was read\n");
        return;
    }
    std::fprintf(to, "words read: %llu (%s, %.6g s", static_cast<unsigned long long>(result.wordsRead),
                 count(scans, "whole scan").c_str(), static_cast<double>(scans) * channels / rate);
    if (skipped > 0) std::fprintf(to, "; %s outside whole scans", count(skipped, "word").c_str());
    std::fprintf(to, ")\n");
    if (result.statusFailure) std::fprintf(to, "overrun: unknown (the status block could not be read)\n");
    else if (result.overrun)
        std::fprintf(to, "overrun: yes, the card dropped samples; times after the first gap run early\n");
    else std::fprintf(to, "overrun: no\n");
    if (result.interrupted) std::fprintf(to, "stopped by Ctrl-C; the data read until then is kept\n");
    const char* unit = units.name();
    std::fprintf(to, "%-8s %12s %12s %12s %12s  (%s)\n", "channel", "min", "max", "mean", "rms", unit);
    const char* format = units.codes ? "ch%-6d %12.1f %12.1f %12.3f %12.3f\n" : "ch%-6d %12.4f %12.4f %12.4f %12.4f\n";
    for (std::size_t i = 0; i < stats.size(); ++i)
        std::fprintf(to, format, para.FirstChannel + static_cast<int>(i), stats[i].min(), stats[i].max(),
                     stats[i].mean(), stats[i].rms());
}

int acquire(ArgList& args) {
    const Options options = parseOptions(args);
    // Everything that can be checked before the card is touched: where the
    // results go and what draws the plot. The library is not even loaded
    // when one of these fails.
    std::optional<OutputFile> outFile;
    if (options.recordingOut && !recordingsAvailable())
        throw ToolError("cannot write " + options.out + ": this tqx5903 was built without HDF5 (a Windows build has "
                        "none); write a .csv or .bin file");
    if (!options.out.empty() && !options.toStdout) outFile.emplace(options.out);
    std::optional<OutputFile> plotFile;
    if (!options.plot.empty()) {
        requireGnuplot();
        plotFile.emplace(options.plot);
    }
    // The summary goes where the data does not.
    std::FILE* const report = options.toStdout ? stderr : stdout;

    InterruptCatcher interrupts;
    CardSession session(options.card);
    const TQX5903_HANDLE card = session.handle();

    // Asked before the acquisition, so that the summary still names the
    // card when it vanished in the middle.
    std::int32_t logicalId = 0, physicalId = 0;
    require(TQX5903_GetDeviceCurrentID(card, &logicalId, &physicalId), "TQX5903_GetDeviceCurrentID");
    ADPara para{};
    require(TQX5903_LoadParaAD(card, &para), "TQX5903_LoadParaAD");
    const ADPara stored = para;
    if (options.channels) {
        para.FirstChannel = options.channels->first;
        para.LastChannel = options.channels->second;
    }
    if (options.rate) para.Frequency = *options.rate;
    if (options.triggerDir) {
        para.TriggerMode = *options.triggerDir < 0 ? 0 : kTriggerOnLevel;
        if (*options.triggerDir >= 0) para.TriggerDir = *options.triggerDir;
    }
    if (const auto reason = unusableRecordReason(para))
        throw UsageError("the card's stored parameters cannot be acquired: " + *reason +
                         " (give --channels and --rate, or change them with tqx5903 settings save)");
    const SampleClock clock(para);
    noteUnattainableRate(para, clock, options.rate.has_value());

    // The card compares with the level it was sent last, which the stored
    // parameters do not hold: a trigger is always given its level (0 mV
    // unless told otherwise).
    const std::int32_t triggerLevelMv = options.triggerLevelMv.value_or(0);
    if (options.triggerLevelMv || para.TriggerMode != 0)
        require(TQX5903_SetDeviceTrigLevel(card, triggerLevelMv), "TQX5903_SetDeviceTrigLevel",
                "TQX5903_WriteDeviceDA");

    const int channels = para.LastChannel - para.FirstChannel + 1;
    const double scanRate = clock.sampleRate() / channels;
    const std::uint64_t scans =
        options.samples ? static_cast<std::uint64_t>(*options.samples)
                        : std::max<std::uint64_t>(1, static_cast<std::uint64_t>(
                                                         std::ceil(options.seconds.value_or(1.0) * scanRate)));
    // The library throws the first 512 words away, so the data usually
    // begins inside a scan; the words up to the next scan are read as well.
    const std::uint64_t leadIn = (channels - kWordsDiscardedAtStart % channels) % channels;
    AcquisitionPlan plan;
    plan.words = scans * channels + leadIn;
    const auto perRead = static_cast<std::uint32_t>(
        std::clamp(clock.sampleRate() / kReadsPerSecond, 1.0, static_cast<double>(kMaxChunkWords)));
    plan.chunkWords = std::max<std::uint32_t>(perRead - perRead % channels, static_cast<std::uint32_t>(channels));

    const Units units{options.codes};
    std::ofstream csvStream;
    std::optional<CsvWriter> csv;
    std::optional<RawWordFile> raw;
    if (options.toStdout) {
        csv.emplace(std::cout, "standard output", para.FirstChannel, para.LastChannel, units);
    } else if (outFile && options.rawOut) {
        raw.emplace(card, outFile->temporaryPath(), options.out);
    } else if (outFile && !options.recordingOut) {
        csvStream.open(outFile->temporaryPath(), std::ios::binary | std::ios::trunc);
        if (!csvStream) throw ToolError("cannot write " + options.out + ": " + std::strerror(errno));
        csv.emplace(csvStream, options.out, para.FirstChannel, para.LastChannel, units);
    }
    std::optional<RecordingWriter> recording;
    if (outFile && options.recordingOut) {
        const RunDescription run{card, logicalId, physicalId, stored, para, triggerLevelMv,
                                 kWordsDiscardedAtStart + leadIn, scans};
        recording.emplace(outFile->temporaryPath(), options.out, describeRecording(run, clock));
    }
    GapFinder gaps(channels);
    std::optional<PlotCollector> plot;
    if (plotFile) {
        const double scanPeriod = 1.0 / scanRate;
        const bool everything = options.plotSpan && *options.plotSpan == 0;
        const double span = everything ? static_cast<double>(scans) * scanPeriod
                                       : options.plotSpan.value_or(static_cast<double>(kDefaultPlotScans) * scanPeriod);
        plot.emplace(para.FirstChannel, para.LastChannel, units, span, scanPeriod, everything);
    }

    ScanAssembler assembler(para.FirstChannel, para.LastChannel, kWordsDiscardedAtStart);
    std::vector<ChannelStats> stats(static_cast<std::size_t>(channels));
    std::uint64_t scansSeen = 0;
    auto consume = [&](std::span<const std::uint16_t> words) {
        if (raw) raw->write(words);
        assembler.feed(words, [&](const ScanAssembler::Scan& scan) {
            const double seconds = clock.timeOfWord(scan.firstWordIndex);
            for (std::size_t i = 0; i < scan.codes.size(); ++i) stats[i].add(units.value(scan.codes[i]));
            if (csv) csv->write(seconds, scan.codes);
            if (plot) plot->add(seconds, scan.codes);
            if (recording) {
                gaps.scan(recording->scans(), scan.firstWordIndex);
                recording->append(scan.codes);
                // A recording takes its name with its first data, so that a
                // run killed later leaves it where the user looks.
                if (recording->hasFlushedData() && !outFile->temporaryPath().empty()) {
                    outFile->commit();
                    recording->movedTo(options.out);
                }
            }
            ++scansSeen;
        });
    };
    noteStartupWait(para, clock, para.TriggerMode != 0, triggerLevelMv);
    ProgressLine progress(plan.words);
    AcquisitionResult result;
    try {
        const bool trigger = para.TriggerMode != 0;
        const std::string first = "first " + std::to_string(kWordsDiscardedAtStart) + " samples";
        const std::string awaited = trigger ? "the trigger and the " + first : "the card's " + first;
        const double expected = trigger ? -1.0 : static_cast<double>(kWordsDiscardedAtStart) / clock.sampleRate();
        result = runAcquisition(
            card, para, plan, consume, [&](std::uint64_t done) { progress.update(done); },
            [&](double waited) { progress.waiting(awaited, waited, expected); });
    } catch (const RecordingFull& full) {
        // The card was stopped; what was flushed stays, and the file says
        // how the run ended.
        progress.clear();
        recording->finish({true, "disk full", -1, gaps.firstGap()});
        if (recording->hasFlushedData()) outFile->commit();
        throw ToolError(std::string(full.what()) + "; " + options.out +
                        (recording->hasFlushedData() ? " holds the scans before and says it ended early"
                                                     : " was not written"));
    } catch (const LibraryError& error) {
        // The start reads its first words at once; a trigger that does not
        // come within the card's read timeout makes that read fail. The
        // library reports every failed read alike (last error 2), so a late
        // trigger cannot be told from a failed card and is not waited for
        // longer.
        if (para.TriggerMode == 0 || error.failure().function != "TQX5903_InitDeviceAD") throw;
        LibraryFailure failure = error.failure();
        failure.message += " (no trigger within the card's read timeout of 1 s?)";
        throw LibraryError(failure);
    }
    progress.clear();

    // The files are kept when they hold data, and otherwise not made at all.
    std::vector<std::string> wrote;
    if (csv) {
        csv->close();
        if (outFile && csv->rows() > 0) {
            csvStream.close();
            if (!csvStream) throw ToolError("cannot write " + options.out + " (disk full?)");
            outFile->commit();
            wrote.push_back("wrote " + options.out + " (" + count(csv->rows(), "row") + ")");
        }
    }
    if (recording) {
        const bool complete = result.started && !result.interrupted && !result.readFailure &&
                              scansSeen >= scans;
        RecordingEnd end{!complete, "complete", result.statusFailure ? -1 : (result.overrun ? 1 : 0), gaps.firstGap()};
        if (result.interrupted) end.reason = "stopped by Ctrl-C";
        else if (result.readFailure) end.reason = "a read failed: " + result.readFailure->describe();
        else if (!complete) end.reason = "fewer scans than requested";
        recording->finish(end);
        if (recording->scans() > 0) {
            outFile->commit();
            wrote.push_back("wrote " + options.out + " (" + count(recording->scans(), "scan") + ")");
        }
    }
    if (raw) {
        raw->close();
        if (result.wordsRead > 0) {
            outFile->commit();
            wrote.push_back("wrote " + options.out + " (" + count(result.wordsRead, "word") + ")");
        }
    }
    if (outFile && !outFile->temporaryPath().empty()) {
        outFile->discard();
        wrote.push_back("no data came in: " + options.out + " was not written");
    }
    printSummary(report, para, clock, result, scansSeen, assembler.skippedWords(), stats, units, logicalId,
                 physicalId, triggerLevelMv);
    for (const auto& line : wrote) std::fprintf(report, "%s\n", line.c_str());
    std::fflush(report);
    // What failed after the start; the data read until then was written.
    bool failed = false;
    for (const auto* failure : {&result.readFailure, &result.statusFailure, &result.releaseFailure}) {
        if (!*failure) continue;
        std::cerr << "tqx5903 acquire: " << (*failure)->describe() << "\n";
        failed = true;
    }
    if (plot) {
        const PlotData data = plot->data();
        if (data.times.empty()) {
            plotFile->discard();
            std::fprintf(report, "no whole scan came in: %s was not drawn\n", options.plot.c_str());
        } else {
            plotScans(data,
                      "TQX5903 card " + std::to_string(logicalId) + ": " +
                          channelRange(para.FirstChannel, para.LastChannel) + ", " +
                          std::to_string(static_cast<long long>(std::llround(scanRate))) +
                          " samples/s per channel",
                      plotFile->temporaryPath());
            plotFile->commit();
            std::fprintf(report, "wrote %s\n", options.plot.c_str());
        }
    }
    std::fflush(report);

    session.release();
    if (failed) return kExitFailure;
    return result.interrupted ? kExitInterrupted : kExitOk;
}

}  // namespace

int runAcquire(int argc, char** argv) {
    ArgList args(argc, argv);
    return runCommand(args, kUsage, [&] { return acquire(args); });
}

}  // namespace tqx::tool
