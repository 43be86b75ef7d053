// The virtual card's firmware. Sample timing is kept by a SampleClock (see
// sample_clock.h), in ticks of the 40 MHz base clock from the start of the
// acquisition.
#include "sim/card_model.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>
#include <optional>

#include "sim/replay.h"
#include "sim/sample_clock.h"

namespace tqx::sim {

static_assert(std::endian::native == std::endian::little, "sample words travel little-endian");

namespace {

constexpr std::size_t kParamBytes = wire::adparam::kEnd;  // bytes 0-17 of the parameter packet
using ParamBytes = std::array<std::uint8_t, kParamBytes>;

constexpr int kChannels = 16;
constexpr int kWiredChannels = 8;  // inputs 0-7 read analog outputs 0-7
constexpr unsigned kChannelShift = 12;
constexpr std::uint16_t kCodeMask = 0x0FFF;
constexpr std::uint16_t kMidScale = 2048;
constexpr std::uint16_t kInitialTriggerLevel = kMidScale;
constexpr Nanos kNanosPerTick = 25;  // 40 MHz

// Test signals: channel c (8-15) is a full-scale sine of (c - 7) x 100 Hz.
// One period of the 100 Hz sine is 400,000 ticks, so the phase of channel c
// at tick t is (t x (c - 7)) mod 400,000 steps of a 400,000-entry table.
constexpr std::uint32_t kSinePeriodTicks = 400'000;
constexpr std::uint32_t kSineBaseHz = 100;
static_assert(kSinePeriodTicks == wire::adparam::kBaseClockHz / kSineBaseHz);

const std::vector<std::uint16_t>& sineTable() {
    static const std::vector<std::uint16_t> table = [] {
        std::vector<std::uint16_t> t(kSinePeriodTicks);
        for (std::uint32_t k = 0; k < kSinePeriodTicks; ++k)
            t[k] = static_cast<std::uint16_t>(
                kMidScale + std::lround(2047.0 * std::sin(2.0 * std::numbers::pi * k / kSinePeriodTicks)));
        return t;
    }();
    return table;
}

// An unpaced card serves its stream from one precomputed period of it when
// that period is at most this long; each piece handed out is at most
// kSpanWords, which the stored copy carries beyond the period so that every
// piece is contiguous.
constexpr std::size_t kMaxPeriodWords = std::size_t{1} << 20;
constexpr std::size_t kSpanWords = 65536;

// An armed trigger that has looked at this many samples of the first channel
// without a crossing takes the level as never crossed until the card's
// settings or outputs change (a sine repeats within 400,000 of them).
constexpr std::uint64_t kTriggerSearchSamples = 2 * kSinePeriodTicks;

bool zeroFrom(const std::uint8_t* packet, std::size_t from) {
    return std::all_of(packet + from, packet + wire::kPacketSize, [](std::uint8_t b) { return b == 0; });
}

std::uint16_t sampleWord(int channel, std::uint16_t code) {
    return static_cast<std::uint16_t>(channel << kChannelShift | (code & kCodeMask));
}

// What the parameter bytes ask of the converter. Fields the virtual card has
// no use for (input range, gains, grounding, trigger source and type, the
// status-check mode and the trigger window) are accepted and ignored.
struct ScanSettings {
    std::vector<int> channels;  // the scan, in order
    bool groupMode = false;
    int triggerMode = 0;
    int triggerDirection = 0;
    std::int32_t divider = 0;
    std::int32_t groupTicks = 0;
    std::uint16_t loops = 0;

    static ScanSettings decode(const ParamBytes& p) {
        const AdParamFields f = decodeAdParams(p.data());
        ScanSettings s;
        // The scan counts up from the first channel and wraps after 15.
        const int first = f.firstChannel & 0x0F;
        const int last = f.lastChannel & 0x0F;
        for (int c = first;; c = (c + 1) % kChannels) {
            s.channels.push_back(c);
            if (c == last) break;
        }
        s.groupMode = f.adMode != 0;
        s.triggerMode = f.triggerMode;
        s.triggerDirection = f.triggerDir;
        s.divider = f.divider;
        s.groupTicks = f.groupTicks;
        s.loops = f.loops;
        return s;
    }
};

}  // namespace

struct CardModel::Impl {
    CardOptions options;
    bool paced;

    // Outputs and counters.
    std::uint16_t digitalOutputs = 0;
    std::array<std::uint32_t, 3> counters{};
    std::array<std::uint16_t, kWiredChannels> analogOutputs{};
    std::uint16_t triggerLevel = kInitialTriggerLevel;

    // Command code 1 on pipe 1 serves four packets. A DA setup with setup
    // code 0 has the same bytes as a trigger level whose low byte is 0; such
    // a packet sets the level and also waits for the value packet of its
    // channel, and when that comes next it was a setup after all and the
    // level goes back to what it was. The library sends a setup and its
    // value back to back, so another pipe-1 command in between, or an
    // analog-input command from the setup's own sender (a trigger level is
    // usually followed by a start), shows that the packet was a trigger
    // level. Another sender's analog-input command may come between a setup
    // and its value, and leaves them as they are.
    std::optional<int> pendingSetupChannel;
    std::optional<std::uint16_t> levelBeforeAmbiguousSetup;
    std::uint64_t pendingSetupSender = 0;
    std::uint64_t sender = 0;  // of the command being carried out

    // Acquisition.
    ParamBytes params{};
    bool running = false;
    Nanos startTime = 0;
    ScanSettings scan;
    SampleClock clock;
    enum class Gate { Open, Armed, Dormant } gate = Gate::Open;
    int previousFirst = -1;            // last code seen on the first channel while armed
    std::uint64_t triggerSearched = 0; // first-channel samples looked at while armed
    bool overrun = false;
    std::uint64_t interruptions = 0;
    bool unplugged = false;
    Nanos newestSample = 0;

    // The sample buffer of a paced card.
    std::array<std::uint16_t, kBufferWords> buffer{};
    std::size_t bufferHead = 0;
    std::size_t bufferCount = 0;
    std::optional<std::uint8_t> pendingByte;  // high byte of a word split by an odd read

    // One period of an unpaced card's stream (plus kSpanWords), from the
    // position where it was made.
    std::shared_ptr<const std::vector<std::uint16_t>> period;
    std::size_t periodWords = 0;
    std::size_t periodPos = 0;

    Impl(const CardOptions& o, bool p) : options(o), paced(p) { sineTable(); }

    // ---- Samples ------------------------------------------------------------
    std::uint16_t code(int channel, std::uint64_t tick) const {
        if (options.replay)
            if (const auto replayed = options.replay->code(channel, tick)) return *replayed;
        if (channel < kWiredChannels) return analogOutputs[static_cast<std::size_t>(channel)];
        const auto multiple = static_cast<std::uint32_t>(channel - (kWiredChannels - 1));
        const auto phase = static_cast<std::uint32_t>(tick % kSinePeriodTicks) * multiple % kSinePeriodTicks;
        return sineTable()[phase];
    }

    // Writes the next n samples and moves the clock past them.
    void generate(std::uint16_t* dst, std::size_t n) {
        SampleClock c = clock;
        std::uint32_t inScan = c.inGroup % c.scanLength;
        for (std::size_t i = 0; i < n; ++i) {
            const int channel = scan.channels[inScan];
            dst[i] = sampleWord(channel, code(channel, c.tick));
            c.step();
            if (++inScan == c.scanLength) inScan = 0;
        }
        clock = c;
    }

    std::uint64_t tickAt(Nanos now) const { return static_cast<std::uint64_t>((now - startTime) / kNanosPerTick); }
    Nanos timeOfTick(std::uint64_t tick) const {
        const std::uint64_t limit = static_cast<std::uint64_t>(kNever - startTime) / kNanosPerTick;
        return tick >= limit ? kNever : startTime + static_cast<Nanos>(tick) * kNanosPerTick;
    }

    bool producing() const { return running && !unplugged && clock.running(); }

    // Something that may change the stream has happened: the stored period
    // is stale, and a trigger that had given up looks again.
    void changed() {
        period.reset();
        if (gate == Gate::Dormant) {
            gate = Gate::Armed;
            triggerSearched = 0;
        }
    }

    bool crosses(int before, int now) const {
        const bool rising = before < triggerLevel && now >= triggerLevel;
        const bool falling = before > triggerLevel && now <= triggerLevel;
        switch (scan.triggerDirection) {
            case 0: return rising;
            case 1: return falling;
            default: return rising || falling;
        }
    }

    // Looks for the trigger crossing in the samples up to tick `limit`. The
    // crossing sample is the first of the stream; everything before it is
    // dropped. True when it fired (the clock then stands at the crossing).
    bool searchTrigger(std::uint64_t limit) {
        const std::uint32_t scanLength = clock.scanLength;
        if (const std::uint32_t offset = clock.inGroup % scanLength; offset != 0) {
            if (clock.tickAhead(scanLength - offset) > limit) {
                clock.advance(clock.dueBy(limit));
                return false;
            }
            clock.advance(scanLength - offset);
        }
        const int first = scan.channels.front();
        while (clock.tick <= limit) {
            const int now = code(first, clock.tick);
            if (previousFirst >= 0 && crosses(previousFirst, now)) {
                gate = Gate::Open;
                return true;
            }
            previousFirst = now;
            // A wired channel holds its value until the next DA write.
            if (holdsItsValue(first) || ++triggerSearched >= triggerSearchSamples(first)) {
                gate = Gate::Dormant;
                clock.advance(scanLength);
                return false;
            }
            clock.advance(scanLength);
        }
        return false;
    }

    bool replays(int channel) const { return options.replay && options.replay->plays(channel); }
    bool holdsItsValue(int channel) const { return channel < kWiredChannels && !replays(channel); }
    // How long an armed trigger looks for its crossing before it gives up:
    // a sine repeats within kTriggerSearchSamples, a recording within two
    // of its loops (bounded, so that an unpaced card's search ends soon).
    std::uint64_t triggerSearchSamples(int channel) const {
        if (!replays(channel) || clock.divider == 0) return kTriggerSearchSamples;
        const std::uint64_t loopTicks = options.replay->scans() * options.replay->periodTicks();
        const std::uint64_t samples = 2 * loopTicks / (clock.divider * clock.scanLength) + 2;
        return std::clamp<std::uint64_t>(samples, kTriggerSearchSamples, std::uint64_t{1} << 27);
    }

    // A paced card: every sample whose time has come enters the buffer, or
    // is dropped when the buffer is full.
    void catchUp(Nanos now) {
        if (!paced || !producing() || now < startTime) return;
        const std::uint64_t limit = tickAt(now);
        if (gate == Gate::Armed && !searchTrigger(limit)) {
            if (gate == Gate::Dormant) clock.advance(clock.dueBy(limit));
            return;
        }
        if (gate == Gate::Dormant) {
            clock.advance(clock.dueBy(limit));
            return;
        }
        const std::uint64_t due = clock.dueBy(limit);
        if (due == 0) return;
        const std::size_t room = kBufferWords - bufferCount;
        const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(due, room));
        const std::uint64_t lastTick = clock.tickAhead(taken > 0 ? taken - 1 : 0);
        std::size_t tail = (bufferHead + bufferCount) % kBufferWords;
        std::size_t left = taken;
        while (left > 0) {
            const std::size_t piece = std::min(left, kBufferWords - tail);
            generate(&buffer[tail], piece);
            tail = (tail + piece) % kBufferWords;
            left -= piece;
        }
        bufferCount += taken;
        if (taken > 0) newestSample = timeOfTick(lastTick);
        if (due > taken) {
            clock.advance(due - taken);
            overrun = true;
        }
    }

    // An unpaced card: the next samples, made as they are asked for.
    std::size_t makeWords(std::uint16_t* dst, std::size_t maxWords, Nanos now) {
        if (!producing() || maxWords == 0) return 0;
        if (gate == Gate::Armed && !searchTrigger(~std::uint64_t{0})) return 0;
        if (gate == Gate::Dormant) return 0;
        std::size_t done = 0;
        if (periodReady()) {
            while (done < maxWords) {
                const std::size_t piece = std::min(maxWords - done, periodWords - periodPos);
                std::memcpy(dst + done, period->data() + periodPos, piece * 2);
                takeFromPeriod(piece);
                done += piece;
            }
        } else {
            generate(dst, maxWords);
            done = maxWords;
        }
        newestSample = now;
        return done;
    }

    std::size_t takeWords(std::uint16_t* dst, std::size_t maxWords, Nanos now) {
        if (!paced) return makeWords(dst, maxWords, now);
        catchUp(now);
        const std::size_t n = std::min(maxWords, bufferCount);
        std::size_t done = 0;
        while (done < n) {
            const std::size_t piece = std::min(n - done, kBufferWords - bufferHead);
            std::memcpy(dst + done, &buffer[bufferHead], piece * 2);
            bufferHead = (bufferHead + piece) % kBufferWords;
            done += piece;
        }
        bufferCount -= n;
        return n;
    }

    // Makes the stored period when the stream repeats soon enough.
    bool periodReady() {
        if (period) return true;
        // A recording does not repeat within a period worth storing.
        if (std::any_of(scan.channels.begin(), scan.channels.end(), [&](int c) { return replays(c); })) return false;
        const bool hasSine = std::any_of(scan.channels.begin(), scan.channels.end(),
                                         [](int c) { return c >= kWiredChannels; });
        std::uint64_t words = clock.scanLength;
        if (hasSine) {
            const std::uint64_t step = std::gcd(clock.groupPeriod() % kSinePeriodTicks, std::uint64_t{kSinePeriodTicks});
            words = std::uint64_t{clock.groupLength} * (kSinePeriodTicks / step);
        }
        if (words > kMaxPeriodWords) return false;
        auto stored = std::make_shared<std::vector<std::uint16_t>>(words + kSpanWords);
        const SampleClock at = clock;
        generate(stored->data(), stored->size());
        clock = at;
        period = std::move(stored);
        periodWords = static_cast<std::size_t>(words);
        periodPos = 0;
        return true;
    }

    void takeFromPeriod(std::size_t n) {
        periodPos = (periodPos + n) % periodWords;
        clock.advance(n);
    }

    void clearBuffer() {
        bufferHead = bufferCount = 0;
        pendingByte.reset();
    }

    void interrupt() {
        ++interruptions;
        clearBuffer();
    }

    // ---- Commands -------------------------------------------------------------
    // Takes new parameter bytes into use; while running, from now on.
    void applyParams(const ParamBytes& p, Nanos now, bool restart) {
        const ScanSettings next = ScanSettings::decode(p);
        const bool sameScan = next.channels == scan.channels;
        params = p;
        scan = next;
        SampleClock c;
        c.divider = scan.divider > 0 ? static_cast<std::uint64_t>(scan.divider) : 0;
        c.scanLength = static_cast<std::uint32_t>(scan.channels.size());
        c.groupLength = scan.groupMode ? c.scanLength * scan.loops : c.scanLength;
        c.pause = scan.groupMode && scan.groupTicks > 0 ? static_cast<std::uint64_t>(scan.groupTicks) : 0;
        if (restart) {
            c.tick = 0;
            c.inGroup = 0;
        } else {
            // The new clock starts now: its first sample comes one new
            // period from now, or sooner if the old clock had one due
            // sooner. (Every sample up to now was taken with the old
            // settings.) A scan that keeps its channels goes on where it
            // was, so that words stay in channel order.
            c.tick = paced && c.divider > 0 ? std::min(clock.tick, tickAt(now) + c.divider) : clock.tick;
            c.inGroup = sameScan && c.groupLength > 0 ? clock.inGroup % c.scanLength : 0;
        }
        clock = c;
        if (restart) {
            gate = scan.triggerMode == 1 ? Gate::Armed : Gate::Open;
            previousFirst = -1;
            triggerSearched = 0;
        } else if (scan.triggerMode != 1 && gate != Gate::Open) {
            // The stream begins with a whole scan, as it does after a crossing.
            gate = Gate::Open;
            if (const std::uint32_t offset = clock.inGroup % clock.scanLength; offset != 0 && clock.running())
                clock.advance(clock.scanLength - offset);
        } else if (gate == Gate::Armed || gate == Gate::Dormant) {
            gate = Gate::Armed;
            triggerSearched = 0;
        }
        period.reset();
    }

    std::uint32_t adControl(const std::uint8_t* packet, Nanos now) {
        ParamBytes p{};
        switch (packet[0]) {
            case wire::kCmdAdParams:
                if (!zeroFrom(packet, kParamBytes)) return kAnswerInvalidParameter;
                settleOwnSetup();
                std::copy_n(packet, kParamBytes, p.begin());
                if (running) applyParams(p, now, /*restart=*/false);
                else params = p;
                return kAnswerOk;
            case wire::kCmdAdRun:
                if (packet[wire::adrun::kAction] == wire::adrun::kStart) {
                    if (!zeroFrom(packet, kParamBytes)) return kAnswerInvalidParameter;
                    settleOwnSetup();
                    // The start packet repeats the parameters from byte 2 on;
                    // the first channel stays as the parameter packet set it.
                    p = params;
                    std::copy(packet + 2, packet + kParamBytes, p.begin() + 2);
                    p[0] = wire::kCmdAdParams;
                    running = true;
                    startTime = now;
                    newestSample = now;
                    overrun = false;
                    clearBuffer();
                    applyParams(p, now, /*restart=*/true);
                    return kAnswerOk;
                }
                if (packet[wire::adrun::kAction] == wire::adrun::kStop) {
                    if (!zeroFrom(packet, 2)) return kAnswerInvalidParameter;
                    settleOwnSetup();
                    running = false;
                    period.reset();
                    interrupt();
                    return kAnswerOk;
                }
                return kAnswerInvalidParameter;
            default:
                return kAnswerInvalidParameter;
        }
    }

    // What a code-1 packet on pipe 1 is, from bytes 1-3.
    std::uint32_t general(const std::uint8_t* packet) {
        const std::uint8_t b1 = packet[1], b2 = packet[2], b3 = packet[3];
        if (!zeroFrom(packet, 4)) return kAnswerInvalidParameter;
        if (b1 == wire::kConfiguration[1] && b2 == wire::kConfiguration[2] && b3 == wire::kConfiguration[3]) {
            settleAmbiguousSetup();
            return options.refuseConfiguration ? kAnswerDeviceFailure : kAnswerOk;
        }
        if (b3 > 0x0F) return kAnswerInvalidParameter;
        const int channel = b3 & wire::da::kChannelMask;
        const bool setupFlag = (b3 & wire::kDaSetupFlag) != 0;
        const auto level = static_cast<std::uint16_t>(b2 | b3 << 8);

        if (setupFlag && b2 == 0 && b1 <= wire::da::kSetupCodeMask) {
            settleAmbiguousSetup();
            if (b1 == 0) {
                levelBeforeAmbiguousSetup = triggerLevel;
                setTriggerLevel(level);
            }
            pendingSetupChannel = channel;  // the setup code itself has no effect here
            pendingSetupSender = sender;
            return kAnswerOk;
        }
        const bool valueShape = !setupFlag && (b1 & 0x0F) == 0;
        if (valueShape && (pendingSetupChannel == channel || b1 != 0)) {
            if (levelBeforeAmbiguousSetup && pendingSetupChannel == channel) setTriggerLevel(*levelBeforeAmbiguousSetup);
            levelBeforeAmbiguousSetup.reset();
            pendingSetupChannel.reset();
            analogOutputs[static_cast<std::size_t>(channel)] = static_cast<std::uint16_t>(b1 >> 4 | b2 << 4);
            changed();
            return kAnswerOk;
        }
        if (b1 == 0) {
            settleAmbiguousSetup();
            setTriggerLevel(level);
            return kAnswerOk;
        }
        return kAnswerInvalidParameter;
    }

    void settleAmbiguousSetup() {
        pendingSetupChannel.reset();
        levelBeforeAmbiguousSetup.reset();
    }

    // An analog-input command: the end of a pending setup of its own sender.
    void settleOwnSetup() {
        if (pendingSetupChannel && pendingSetupSender == sender) settleAmbiguousSetup();
    }

    void setTriggerLevel(std::uint16_t level) {
        if (level == triggerLevel) return;
        triggerLevel = level;
        changed();
    }

    std::uint32_t command(const std::uint8_t* packet) {
        switch (packet[0]) {
            case wire::kCmdGeneral:
                return general(packet);
            case wire::kCmdCounter0:
            case wire::kCmdCounter1:
            case wire::kCmdCounter2: {
                if (!zeroFrom(packet, wire::counter::kValue + 4)) return kAnswerInvalidParameter;
                settleAmbiguousSetup();
                const std::size_t index = packet[0] == wire::kCmdCounter0 ? 0 : packet[0] == wire::kCmdCounter1 ? 1 : 2;
                // The mode code is accepted and has no effect.
                counters[index] = wire::getLe32(packet + wire::counter::kValue);
                return kAnswerOk;
            }
            case wire::kCmdDigitalOut: {
                if (!zeroFrom(packet, wire::digitalout::kOutputsHigh + 1)) return kAnswerInvalidParameter;
                settleAmbiguousSetup();
                const auto next = static_cast<std::uint16_t>(wire::getLe16(packet + wire::digitalout::kOutputsLow));
                // Counter k counts the rising edges of digital output k.
                const auto rising = static_cast<std::uint16_t>(next & ~digitalOutputs);
                for (std::size_t k = 0; k < counters.size(); ++k)
                    if (rising >> k & 1) ++counters[k];
                digitalOutputs = next;
                return kAnswerOk;
            }
            default:
                return kAnswerInvalidParameter;
        }
    }
};

AdParamFields decodeAdParams(const std::uint8_t* p) noexcept {
    namespace ap = wire::adparam;
    const auto bitsOf = [](std::uint8_t byte, unsigned shift, unsigned width) {
        return static_cast<std::uint8_t>(byte >> shift & ((1u << width) - 1));
    };
    AdParamFields f;
    f.firstChannel = p[ap::kFirstChannel];
    f.lastChannel = p[ap::kLastChannel];
    f.adMode = bitsOf(p[ap::kModeByte], ap::kAdModeShift, 1);
    f.triggerMode = bitsOf(p[ap::kModeByte], ap::kTriggerModeShift, 2);
    f.triggerType = bitsOf(p[ap::kModeByte], ap::kTriggerTypeShift, 1);
    f.triggerDir = bitsOf(p[ap::kModeByte], ap::kTriggerDirShift, 2);
    f.triggerSource = bitsOf(p[ap::kInputByte], ap::kTriggerSourceShift, 1);
    f.groundingMode = bitsOf(p[ap::kInputByte], ap::kGroundingModeShift, 1);
    f.inputRange = bitsOf(p[ap::kInputByte], ap::kInputRangeShift, 2);
    f.divider = static_cast<std::int32_t>(wire::getLe32(p + ap::kDivider));
    f.groupTicks = static_cast<std::int32_t>(wire::getLe32(p + ap::kTicks));
    f.loops = static_cast<std::uint16_t>(wire::getLe16(p + ap::kLoops));
    f.gains = p[ap::kGains];
    f.checkStsMode = p[ap::kCheckStsMode];
    f.trigWindow = p[ap::kTrigWindow];
    return f;
}

CardModel::CardModel(const CardOptions& options, bool paced) : impl_(std::make_unique<Impl>(options, paced)) {}
CardModel::~CardModel() = default;

const CardOptions& CardModel::options() const noexcept { return impl_->options; }

std::uint32_t CardModel::write(std::int32_t pipe, const std::uint8_t* packet, std::size_t length, Nanos now,
                               std::uint64_t sender) {
    Impl& s = *impl_;
    if (length != wire::kPacketSize || packet == nullptr) return kAnswerInvalidParameter;
    s.sender = sender;
    // Samples due before the command are taken with the old settings.
    s.catchUp(now);
    if (pipe == wire::kPipeAdControl) return s.adControl(packet, now);
    if (pipe == wire::kPipeCommand) return s.command(packet);
    return kAnswerInvalidParameter;
}

std::uint32_t CardModel::readStatus(std::array<std::uint8_t, wire::kPacketSize>& block, Nanos now) {
    Impl& s = *impl_;
    if (s.options.failStatus) return kAnswerDeviceFailure;
    s.catchUp(now);
    namespace st = wire::status;
    block.fill(0);
    block[st::kDigitalInputsLow] = static_cast<std::uint8_t>(s.digitalOutputs & 0xFF);
    block[st::kDigitalInputsHigh] = static_cast<std::uint8_t>(s.digitalOutputs >> 8);
    for (std::size_t k = 0; k < s.counters.size(); ++k)
        wire::putLe32(&block[st::kCounter0 + k * st::kCounterStride], s.counters[k]);
    block[st::kOverrun] = s.overrun ? 1 : 0;
    block[st::kPhysicalId] = s.options.physicalId;
    wire::putLe24(&block[st::kFirmwareVersion], s.options.firmware);
    return kAnswerOk;
}

void CardModel::reset(Nanos) {
    Impl& s = *impl_;
    s.running = false;
    s.overrun = false;
    s.digitalOutputs = 0;
    s.counters = {};
    s.analogOutputs = {};
    s.settleAmbiguousSetup();
    s.period.reset();
    s.interrupt();
}

void CardModel::unplug() noexcept {
    impl_->unplugged = true;
    impl_->interrupt();
}

bool CardModel::unplugged() const noexcept { return impl_->unplugged; }

std::uint64_t CardModel::interruptions() const noexcept { return impl_->interruptions; }

std::size_t CardModel::readSamples(std::uint8_t* dst, std::size_t maxBytes, Nanos now) {
    Impl& s = *impl_;
    std::size_t done = 0;
    if (maxBytes == 0) return 0;
    if (s.pendingByte) {
        dst[done++] = *s.pendingByte;
        s.pendingByte.reset();
        // The words go two bytes further on, where they are aligned, and
        // then move back by one.
        if (maxBytes >= 4) {
            const std::size_t words = s.takeWords(reinterpret_cast<std::uint16_t*>(dst + 2), (maxBytes - 2) / 2, now);
            std::memmove(dst + 1, dst + 2, words * 2);
            done += words * 2;
        }
    } else {
        done += s.takeWords(reinterpret_cast<std::uint16_t*>(dst), maxBytes / 2, now) * 2;
    }
    // What the aligned copy left over: a whole word, or half of one.
    while (maxBytes - done > 0) {
        std::uint16_t word = 0;
        if (s.takeWords(&word, 1, now) != 1) break;
        dst[done++] = static_cast<std::uint8_t>(word & 0xFF);
        if (maxBytes - done == 0) {
            s.pendingByte = static_cast<std::uint8_t>(word >> 8);
            break;
        }
        dst[done++] = static_cast<std::uint8_t>(word >> 8);
    }
    return done;
}

bool CardModel::takeSpan(std::size_t maxBytes, SampleSpan& span) {
    Impl& s = *impl_;
    if (s.paced || s.pendingByte || maxBytes < 2 || !s.producing() || s.gate != Impl::Gate::Open) return false;
    if (!s.periodReady()) return false;
    const std::size_t words = std::min({maxBytes / 2, kSpanWords, s.periodWords + kSpanWords - s.periodPos});
    span.owner = s.period;
    span.bytes = reinterpret_cast<const std::uint8_t*>(s.period->data() + s.periodPos);
    span.length = words * 2;
    s.takeFromPeriod(words);
    return true;
}

Nanos CardModel::readyTime(std::size_t wantedBytes, Nanos now) {
    Impl& s = *impl_;
    if (wantedBytes == 0) return now;
    if (!s.producing()) return kNever;
    if (!s.paced) {
        if (s.gate == Impl::Gate::Dormant) return kNever;
        return now;
    }
    s.catchUp(now);
    if (s.gate == Impl::Gate::Dormant) return kNever;
    // The crossing cannot be foreseen cheaply: look again a little later.
    if (s.gate == Impl::Gate::Armed) return now + 10'000'000;
    const std::size_t have = s.bufferCount * 2 + (s.pendingByte ? 1 : 0);
    if (have >= wantedBytes) return now;
    if (s.bufferCount >= kHandOverWords) return now;
    const std::size_t wantedWords = std::min((wantedBytes - have + 1) / 2, kHandOverWords - s.bufferCount);
    return s.timeOfTick(s.clock.tickAhead(wantedWords - 1));
}

Nanos CardModel::newestSampleTime() const noexcept { return impl_->newestSample; }

bool CardModel::overrun() const noexcept { return impl_->overrun; }

}  // namespace tqx::sim
