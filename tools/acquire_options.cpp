// tqx5903 acquire's options.
#include "tools/acquire_options.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "tools/acquisition.h"
#include "tools/errors.h"
#include "tools/scans.h"

namespace tqx::tool {

// Turns the acquire command line into an AcquireOptions and lays that over a card's stored
// parameters. acquire parses first, before it makes output files or opens the card, so a malformed
// option ends the run early. Once the stored parameters are loaded, prepareParameters has the
// options applied to them. A rate per channel stays unconverted until then, because the channel
// count it is multiplied by may come from the card. The usage text repeats limits and defaults
// that are set in code, such as 1 s and 500 scans, so both have to change together.
const std::string_view kAcquireUsage =
    "tqx5903 acquire [--card L | --phys P] [--simulate] [--channels A-B]\n"
    "                [--rate HZ | --frequency HZ] [--samples N | --seconds S]\n"
    "                [--trigger rising|falling|none] [--trigger-level MV]\n"
    "                [--out FILE.csv|FILE.bin|FILE.h5|-] [--codes]\n"
    "                [--plot FILE.png] [--plot-span S]\n"
    "  Starts from the card's stored parameters (tqx5903 settings); the options\n"
    "  change what they name.\n"
    "  --card L, --phys P  the card by logical ID (default 0) or physical ID\n"
    "  --simulate          acquire from a private virtual card started for this\n"
    "                      command\n"
    "  --channels A-B      channels scanned in turn, 0-15 (8-15 carry the virtual\n"
    "                      card's test sines)\n"
    "  --rate HZ           scans per second, that is samples per second of each\n"
    "                      channel, as the Python package counts it (before 1.0 it\n"
    "                      was the card's total, now --frequency)\n"
    "  --frequency HZ      or samples per second over all channels (the card's\n"
    "                      Frequency): 40 MHz divided by a whole number, so\n"
    "                      40000000, 20000000, 13333333, ... down to 1\n"
    "  --samples N         samples per channel, that is scans\n"
    "  --seconds S         or the time to acquire for (default 1 s)\n"
    "  --trigger DIR       rising or falling: start when channel A crosses the\n"
    "                      trigger level; none: at once\n"
    "  --trigger-level MV  the trigger level, -10000 to 10000 mV (default 0 mV)\n"
    "  --out FILE.csv      one row per scan: time_s and one column per channel,\n"
    "                      in volts\n"
    "  --out FILE.bin      the raw 16-bit sample words as read\n"
    "                      (channel << 12 | code), little-endian\n"
    "  --out FILE.h5       an HDF5 recording: the codes with the rate, channels,\n"
    "                      scale, card and trigger\n"
    "  --out -             the CSV on standard output (the summary then goes to\n"
    "                      standard error)\n"
    "  --codes             the CSV and the summary in 12-bit codes (0-4095)\n"
    "                      instead of volts\n"
    "  --plot FILE.png     the channels against time, drawn by gnuplot\n"
    "  --plot-span S       seconds the plot shows from the start (default: 500\n"
    "                      scans; 0: everything); more scans than pixel columns\n"
    "                      are drawn as their minimum and maximum per column\n"
    "  The start waits for the card's first 512 samples (the library discards\n"
    "  them), and a trigger must come within the card's read timeout of 1 s.\n"
    "  Files are written only when data came in.\n"
    "  Exit status: 0 done, 1 a library call or a file failed, 2 bad arguments,\n"
    "  3 done but the card dropped samples (an overrun), 130 stopped by Ctrl-C,\n"
    "  128+N stopped by signal N (SIGHUP 129, SIGPIPE 141, SIGTERM 143); the data\n"
    "  read until a stop is kept";

namespace {

// Bounds the level on both sides; the range check also keeps the later cast to 32 bits from losing
// anything.
constexpr std::int64_t kTriggerLevelLimitMv = 10'000;

// Compares without regard to case by lowering its own copy of the text, so RUN.CSV matches .csv;
// the suffix itself must be given in lower case. The length test comes first because the
// subtraction would wrap around for a text shorter than the suffix.
bool endsWith(std::string text, std::string_view suffix) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Accepts A-B or a single channel: 8-15 gives {8, 15}, and 3 gives {3, 3}.
std::pair<int, int> parseChannels(const std::string& text) {
    // The search starts at the second character, so a leading minus sign is not taken for the
    // separator: -3 reaches parseInteger whole and is judged there against the range from 0.
    const auto dash = text.find('-', 1);
    const auto last = kChannelCount - 1;
    const int first = static_cast<int>(parseInteger(text.substr(0, dash), 0, last, "--channels"));
    const int final = dash == std::string::npos
                          ? first
                          : static_cast<int>(parseInteger(text.substr(dash + 1), 0, last, "--channels"));
    if (final < first) throw UsageError("--channels A-B needs A <= B, not '" + text + "'");
    return {first, final};
}

}  // namespace

// Works on the total over all channels, since they share one sample clock. Needs a positive rate
// and at least one channel, because the total is divided by; the parser's lower limit and the
// caller's channel check see to both. For 13,000,000 on one channel, 40 MHz / 13 MHz is about
// 3.08, so the divider is 3 and the result 13,333,333: the rate obtained can differ from the one
// asked for.
std::int32_t frequencyFor(double rate, int channels) {
    const double total = rate * channels;
    if (total > kBaseClockHz) {
        char text[200];
        std::snprintf(text, sizeof text, "--rate %s x %d channels is more than the card's 40 MHz",
                      formatNumber(rate).c_str(), channels);
        std::string message = text;
        // The value that was the card's total before --rate counted per channel.
        if (rate <= kBaseClockHz) message += "\n(--rate counts each channel; the card's total is --frequency)";
        throw UsageError(message);
    }
    // The divider nearest the rate, and the Frequency that the library
    // divides back to exactly that divider.
    const auto divider = std::max<std::int64_t>(1, std::llround(kBaseClockHz / total));
    // The lowest rate the parser lets through, 0.001 on one channel, would need a divider of 40
    // billion. The integer division below would then give 0, which is itself divided by
    // afterwards.
    if (divider > kMaxSampleRate) throw UsageError("--rate " + formatNumber(rate) + " is below what the card's clock divides to");
    auto frequency = static_cast<std::int64_t>(kBaseClockHz) / divider;
    const auto base = static_cast<std::int64_t>(kBaseClockHz);
    while (base / frequency != divider) frequency += base / frequency > divider ? 1 : -1;
    return static_cast<std::int32_t>(frequency);
}

// Each option is taken out of args as it is read. Optional fields left empty mean that the option
// was not given, which applyAcquireOptions treats as keeping the stored value.
AcquireOptions parseAcquireOptions(ArgList& args) {
    AcquireOptions options;
    options.card = CardChoice::parse(args);
    if (const auto text = args.value("channels")) options.channels = parseChannels(*text);
    const auto rate = args.value("rate");
    const auto frequency = args.value("frequency");
    // Tested on the raw texts, so giving both is reported before either number is parsed.
    if (rate && frequency)
        throw UsageError("give --rate (scans/s per channel) or --frequency (samples/s over all channels), not both");
    if (rate) options.rate = parseNumber(*rate, 1e-3, kMaxSampleRate, "--rate (scans/s per channel)");
    if (frequency)
        options.frequency = static_cast<std::int32_t>(
            parseInteger(*frequency, kMinSampleRate, kMaxSampleRate, "--frequency (samples/s over all channels)"));
    const auto samples = args.value("samples");
    const auto seconds = args.value("seconds");
    // With neither given both stay empty, and scansWanted falls back to one second.
    if (samples && seconds) throw UsageError("give --samples or --seconds, not both");
    if (samples) options.samples = parseInteger(*samples, 1, 1'000'000'000'000, "--samples (per channel)");
    if (seconds) options.seconds = parseNumber(*seconds, 1e-6, 1e6, "--seconds");
    if (const auto text = args.value("trigger")) {
        // None is stored as -1 rather than left empty: it switches off a trigger that the card has
        // stored, while an absent option keeps it.
        if (*text == "rising") options.triggerDir = kTriggerRising;
        else if (*text == "falling") options.triggerDir = kTriggerFalling;
        else if (*text == "none") options.triggerDir = -1;
        else throw UsageError("--trigger must be rising, falling or none, not '" + *text + "'");
    }
    // Does not switch a trigger on by itself; prepareParameters sends a given level to the card
    // whatever the trigger mode.
    if (const auto text = args.value("trigger-level"))
        options.triggerLevelMv = static_cast<std::int32_t>(
            parseInteger(*text, -kTriggerLevelLimitMv, kTriggerLevelLimitMv, "--trigger-level (mV)"));
    if (const auto text = args.value("out")) {
        options.out = *text;
        // At most one of the three flags is set, and a .csv name sets none, so CSV is what the
        // sinks write to a file when no flag says otherwise.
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
    // Zero is a valid span meaning the whole acquisition, so it must stay distinct from an absent
    // option, which gives the default span.
    if (const auto text = args.value("plot-span")) options.plotSpan = parseNumber(*text, 0, 1e6, "--plot-span");
    // Has to come after every option has been taken, since what is still in args here counts as an
    // error; a new option must be read above this line.
    if (!args.finish().empty()) throw UsageError("acquire takes no arguments besides its options");
    return options;
}

// The order matters: channels go in first because the rate is converted with the resulting count.
// With --channels 8-15 --rate 1000 the total is 8000, the divider 5000 and Frequency 8000. Without
// --rate or --frequency the stored total stays, so scanning fewer channels makes each one faster.
void applyAcquireOptions(const AcquireOptions& options, ADPara& para) {
    if (options.channels) {
        para.FirstChannel = options.channels->first;
        para.LastChannel = options.channels->second;
    }
    if (options.frequency) para.Frequency = *options.frequency;
    const int channels = para.LastChannel - para.FirstChannel + 1;
    // The stored channels may be out of order or out of range. The rate is then left unapplied
    // instead of dividing by a count of zero or less, and prepareParameters checks the record
    // afterwards.
    if (options.rate && channels >= 1 && channels <= kChannelCount) para.Frequency = frequencyFor(*options.rate, channels);
    // Switching the trigger off changes the mode alone and leaves the stored direction as it was.
    if (options.triggerDir) {
        para.TriggerMode = *options.triggerDir < 0 ? 0 : kTriggerOnLevel;
        if (*options.triggerDir >= 0) para.TriggerDir = *options.triggerDir;
    }
}

}  // namespace tqx::tool
