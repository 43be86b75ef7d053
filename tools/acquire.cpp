// tqx5903 acquire: reads the analog inputs of a card for a while and writes
// what came in to a CSV or raw file, a plot and a summary.
//
// The acquisition starts from the card's stored parameters (what
// TQX5903_LoadParaAD gives: the settings saved for the card, or the
// defaults); the options change only what they name.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tools/acquire_options.h"
#include "tools/acquire_report.h"
#include "tools/acquisition.h"
#include "tools/cli.h"
#include "tools/host.h"
#include "tools/commands.h"
#include "tools/output_file.h"
#include "tools/plot.h"
#include "tools/progress_line.h"
#include "tools/recording.h"
#include "tools/scans.h"

namespace tqx::tool {
namespace {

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

// Where the results go, made before the card is touched: the library is not
// even loaded when one of these cannot be.
struct Destinations {
    std::optional<OutputFile> out;
    std::optional<OutputFile> plot;

    explicit Destinations(const AcquireOptions& options) {
        if (options.recordingOut && !recordingsAvailable())
            throw ToolError("cannot write " + options.out + ": this tqx5903 was built without HDF5 (a Windows build "
                            "has none); write a .csv or .bin file");
        if (!options.out.empty() && !options.toStdout) out.emplace(options.out);
        if (!options.plot.empty()) {
            requireGnuplot();
            plot.emplace(options.plot);
        }
    }
};

// The card's stored parameters (in `stored`) with the options applied,
// checked, and the trigger level sent.
ADPara prepareParameters(TQX5903_HANDLE card, const AcquireOptions& options, std::int32_t triggerLevelMv,
                         ADPara& stored) {
    ADPara para{};
    require(TQX5903_LoadParaAD(card, &para), "TQX5903_LoadParaAD");
    stored = para;
    applyAcquireOptions(options, para);
    // Volts are known for the +-10 V range alone (InputRange 3), as the
    // Python package knows them.
    if (!options.codes && para.InputRange != kVoltsInputRange)
        throw UsageError("InputRange " + std::to_string(para.InputRange) +
                         " has no known scale in volts: give --codes, or store InputRange 3");
    if (const auto reason = unusableRecordReason(para))
        throw UsageError("the card's stored parameters cannot be acquired: " + *reason +
                         " (give --channels and --rate, or change them with tqx5903 settings save)");
    noteUnattainableRate(para, sampleClockOf(para), options.rate);
    if (options.card.simulate) noteAliasedTestSines(para, sampleClockOf(para));

    // The card compares with the level it was sent last, which the stored
    // parameters do not hold: a trigger is always given its level (0 mV
    // unless told otherwise).
    if (options.triggerLevelMv || para.TriggerMode != 0)
        require(TQX5903_SetDeviceTrigLevel(card, triggerLevelMv), "TQX5903_SetDeviceTrigLevel",
                "TQX5903_WriteDeviceDA");
    return para;
}

std::uint64_t scansWanted(const AcquireOptions& options, double scanRate) {
    if (options.samples) return static_cast<std::uint64_t>(*options.samples);
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(options.seconds.value_or(1.0) * scanRate)));
}

AcquisitionPlan makePlan(std::uint64_t scans, int channels, const SampleClock& clock) {
    // The library throws the first 512 words away, so the data usually
    // begins inside a scan; the words up to the next scan are read as well.
    const std::uint64_t leadIn = (channels - kWordsDiscardedAtStart % channels) % channels;
    AcquisitionPlan plan;
    plan.words = scans * channels + leadIn;
    const auto perRead = static_cast<std::uint32_t>(
        std::clamp(sampleRate(clock) / kReadsPerSecond, 1.0, static_cast<double>(kMaxChunkWords)));
    plan.chunkWords = std::max<std::uint32_t>(perRead - perRead % channels, static_cast<std::uint32_t>(channels));
    return plan;
}

// What the words read are turned into: the raw file or the CSV, the plot's
// data and the statistics of the summary.
class Sinks {
public:
    Sinks(TQX5903_HANDLE card, const AcquireOptions& options, Destinations& destinations, const ADPara& para,
          const SampleClock& clock, std::uint64_t scans)
        : clock_(clock),
          units_{options.codes},
          assembler_(para.FirstChannel, para.LastChannel, kWordsDiscardedAtStart),
          stats_(static_cast<std::size_t>(para.LastChannel - para.FirstChannel + 1)) {
        const std::optional<OutputFile>& outFile = destinations.out;
        if (options.toStdout) {
            csv_.emplace(std::cout, "standard output", para.FirstChannel, para.LastChannel, units_);
        } else if (outFile && options.rawOut) {
            raw_.emplace(card, outFile->temporaryPath(), options.out);
        } else if (outFile && !options.recordingOut) {
            csvStream_.open(outFile->temporaryPath(), std::ios::binary | std::ios::trunc);
            if (!csvStream_) throw ToolError("cannot write " + options.out + ": " + std::strerror(errno));
            csv_.emplace(csvStream_, options.out, para.FirstChannel, para.LastChannel, units_);
        }
        if (destinations.plot) {
            const int channels = para.LastChannel - para.FirstChannel + 1;
            const double scanPeriod = 1.0 / (sampleRate(clock) / channels);
            const bool everything = options.plotSpan && *options.plotSpan == 0;
            const double span = everything ? static_cast<double>(scans) * scanPeriod
                                           : options.plotSpan.value_or(static_cast<double>(kDefaultPlotScans) *
                                                                       scanPeriod);
            plot_.emplace(para.FirstChannel, para.LastChannel, units_, span, scanPeriod, everything);
        }
    }

    // Makes the HDF5 recording (--out FILE.h5).
    void record(const AcquireOptions& options, Destinations& destinations, const RecordingInfo& info) {
        out_ = &*destinations.out;
        outName_ = options.out;
        recording_.emplace(out_->temporaryPath(), options.out, info);
        gaps_.emplace(static_cast<int>(info.channels.size()));
    }

    void consume(std::span<const std::uint16_t> words) {
        if (raw_) raw_->write(words);
        assembler_.feed(words, [&](const ScanAssembler::Scan& scan) {
            const double seconds = timeOfWord(clock_, scan.firstWordIndex);
            for (std::size_t i = 0; i < scan.codes.size(); ++i) stats_[i].add(units_.value(scan.codes[i]));
            if (csv_) csv_->write(seconds, scan.codes);
            if (plot_) plot_->add(seconds, scan.codes);
            if (recording_) {
                gaps_->scan(recording_->scans(), scan.firstWordIndex);
                recording_->append(scan.codes);
                // A recording takes its name with its first data, so that a
                // run killed later leaves it where the user looks.
                if (recording_->hasFlushedData() && !out_->temporaryPath().empty()) {
                    out_->commit();
                    recording_->movedTo(outName_);
                }
            }
            ++scansSeen_;
        });
    }

    // Closes the files and keeps those that hold data; the others are not
    // made at all. Returns what the summary says about them.
    std::vector<std::string> commit(const AcquireOptions& options, Destinations& destinations,
                                    const AcquisitionResult& result) {
        std::optional<OutputFile>& outFile = destinations.out;
        std::vector<std::string> wrote;
        if (recording_) {
            const bool complete = result.started && !result.interrupted && !result.readFailure &&
                                  recording_->scans() >= scansRequested_;
            RecordingEnd end{!complete, "complete", result.statusFailure ? -1 : (result.overrun ? 1 : 0),
                             gaps_->firstGap()};
            if (result.interrupted) end.reason = std::string("stopped by ") + host::interruptName();
            else if (result.readFailure) end.reason = "a read failed: " + result.readFailure->describe();
            else if (!complete) end.reason = "fewer scans than requested";
            recording_->finish(end);
            if (recording_->scans() > 0) {
                outFile->commit();
                wrote.push_back("wrote " + options.out + " (" + count(recording_->scans(), "scan") + ")");
            }
        }
        // The reader of standard output went away (SIGPIPE): what it did not
        // take is not lost by this run, and there is nothing left to write to.
        const bool readerGone = options.toStdout && result.interrupted && std::strcmp(host::interruptName(), "SIGPIPE") == 0;
        if (csv_ && !readerGone) {
            csv_->close();
            if (outFile && csv_->rows() > 0) {
                csvStream_.close();
                if (!csvStream_) throw ToolError("cannot write " + options.out + " (disk full?)");
                outFile->commit();
                wrote.push_back("wrote " + options.out + " (" + count(csv_->rows(), "row") + ")");
            }
        }
        if (raw_) {
            raw_->close();
            if (result.wordsRead > 0) {
                outFile->commit();
                wrote.push_back("wrote " + options.out + " (" + count(result.wordsRead, "word") + ")");
            }
        }
        if (outFile && !outFile->temporaryPath().empty()) {
            outFile->discard();
            wrote.push_back("no data came in: " + options.out + " was not written");
        }
        return wrote;
    }

    // The recording could not go on (its disk filled up, or HDF5 failed to
    // write; the card was stopped): the file is closed with what was
    // flushed, and the message says so.
    std::string endFailedRecording(const RecordingFailed& failure) {
        const bool full = dynamic_cast<const RecordingFull*>(&failure) != nullptr;
        recording_->finish({true, "disk full", -1, gaps_->firstGap()});
        const bool kept = recording_->hasFlushedData();
        if (kept) out_->commit();
        if (!kept) return std::string(failure.what()) + "; " + outName_ + " was not written";
        if (full) return std::string(failure.what()) + "; " + outName_ + " holds the scans before and says it ended early";
        return std::string(failure.what()) + "; " + outName_ + " holds the " + std::to_string(recording_->scansFlushed()) +
               " scans written before, as a writer that was killed leaves a file (open it as docs/recordings.md says)";
    }

    // The scans asked for, against which a recording is complete.
    void expectScans(std::uint64_t scans) { scansRequested_ = scans; }

    AcquiredScans scans() const { return {scansSeen_, assembler_.skippedWords(), stats_}; }
    const std::optional<PlotCollector>& plot() const noexcept { return plot_; }

private:
    const SampleClock& clock_;
    Units units_;
    std::ofstream csvStream_;
    std::optional<CsvWriter> csv_;
    std::optional<RawWordFile> raw_;
    std::optional<PlotCollector> plot_;
    ScanAssembler assembler_;
    std::vector<ChannelStats> stats_;
    std::uint64_t scansSeen_ = 0;
    std::optional<RecordingWriter> recording_;
    std::optional<GapFinder> gaps_;
    OutputFile* out_ = nullptr;
    std::string outName_;
    std::uint64_t scansRequested_ = 0;
};

// Runs the acquisition with the progress line, and says what a start that
// failed may have waited for.
AcquisitionResult runWithProgress(TQX5903_HANDLE card, const ADPara& para, const SampleClock& clock,
                                  const AcquisitionPlan& plan, Sinks& sinks) {
    ProgressLine progress(plan.words);
    AcquisitionResult result;
    try {
        const bool trigger = para.TriggerMode != 0;
        const std::string first = "first " + std::to_string(kWordsDiscardedAtStart) + " samples";
        const std::string awaited = trigger ? "the trigger and the " + first : "the card's " + first;
        const double expected = trigger ? -1.0 : static_cast<double>(kWordsDiscardedAtStart) / sampleRate(clock);
        result = runAcquisition(
            card, para, plan, [&](std::span<const std::uint16_t> words) { sinks.consume(words); },
            [&](std::uint64_t done) { progress.update(done); },
            [&](double waited) { progress.waiting(awaited, waited, expected); });
    } catch (const RecordingFailed& failure) {
        progress.clear();
        throw ToolError(sinks.endFailedRecording(failure));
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
    return result;
}

// Says on standard error what failed after the start (the data read until
// then was written); true when anything did.
bool reportLateFailures(const AcquisitionResult& result) {
    bool failed = false;
    for (const auto* failure : {&result.readFailure, &result.statusFailure, &result.releaseFailure}) {
        if (!*failure) continue;
        std::cerr << "tqx5903 acquire: " << (*failure)->describe() << "\n";
        failed = true;
    }
    return failed;
}

void drawPlot(std::FILE* report, const AcquireOptions& options, OutputFile& plotFile, const PlotCollector& plot,
              const ADPara& para, double scanRate, std::int32_t logicalId) {
    const PlotData data = plot.data();
    if (data.times.empty()) {
        plotFile.discard();
        std::fprintf(report, "no whole scan came in: %s was not drawn\n", options.plot.c_str());
        return;
    }
    plotScans(data,
              "TQX5903 card " + std::to_string(logicalId) + ": " + channelRange(para.FirstChannel, para.LastChannel) +
                  ", " + std::to_string(static_cast<long long>(std::llround(scanRate))) + " samples/s per channel",
              plotFile.temporaryPath());
    plotFile.commit();
    std::fprintf(report, "wrote %s\n", options.plot.c_str());
}

int acquire(ArgList& args) {
    const AcquireOptions options = parseAcquireOptions(args);
    Destinations destinations(options);
    // The summary goes where the data does not.
    std::FILE* const report = options.toStdout ? stderr : stdout;

    InterruptCatcher interrupts;
    CardSession session(options.card);
    const TQX5903_HANDLE card = session.handle();

    // Asked before the acquisition, so that the summary still names the
    // card when it vanished in the middle.
    AcquiredCard acquired;
    require(TQX5903_GetDeviceCurrentID(card, &acquired.logicalId, &acquired.physicalId),
            "TQX5903_GetDeviceCurrentID");
    acquired.triggerLevelMv = options.triggerLevelMv.value_or(0);
    ADPara stored{};
    const ADPara para = prepareParameters(card, options, acquired.triggerLevelMv, stored);
    const SampleClock clock = sampleClockOf(para);
    const int channels = para.LastChannel - para.FirstChannel + 1;
    const double scanRate = sampleRate(clock) / channels;
    const std::uint64_t scans = scansWanted(options, scanRate);
    const AcquisitionPlan plan = makePlan(scans, channels, clock);

    Sinks sinks(card, options, destinations, para, clock, scans);
    sinks.expectScans(scans);
    if (options.recordingOut) {
        const std::uint64_t firstScanWord = kWordsDiscardedAtStart + (plan.words - scans * channels);
        const RunDescription run{card, acquired.logicalId, acquired.physicalId, stored, para,
                                 acquired.triggerLevelMv, firstScanWord, scans};
        sinks.record(options, destinations, describeRecording(run, clock));
    }
    noteStartupWait(para, clock, para.TriggerMode != 0, acquired.triggerLevelMv);
    const AcquisitionResult result = runWithProgress(card, para, clock, plan, sinks);

    const std::vector<std::string> wrote = sinks.commit(options, destinations, result);
    printSummary(report, para, clock, result, sinks.scans(), Units{options.codes}, acquired);
    for (const auto& line : wrote) std::fprintf(report, "%s\n", line.c_str());
    std::fflush(report);
    const bool failed = reportLateFailures(result);
    if (sinks.plot()) drawPlot(report, options, *destinations.plot, *sinks.plot(), para, scanRate, acquired.logicalId);
    std::fflush(report);

    session.release();
    if (failed) return kExitFailure;
    if (result.interrupted) return host::interruptExitStatus();
    return result.overrun ? kExitOverrun : kExitOk;
}

}  // namespace

int runAcquire(int argc, char** argv) {
    ArgList args(argc, argv);
    return runCommand(args, kAcquireUsage, [&] { return acquire(args); });
}

}  // namespace tqx::tool
