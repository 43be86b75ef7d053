// The scope's data path without a card: words in, frames and measurements
// out, as the frame thread would ask for them.
#include "tools/scope/trace_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <numbers>

namespace tqx::tool::scope {
namespace {

constexpr double kRate = 100'000;  // scans per second

// Words of channels first..last for scans [from, from + count), channel c's
// code given by `code(c, scan)`.
template <class Code>
std::vector<std::uint16_t> words(int first, int last, std::uint64_t from, std::uint64_t count, Code code) {
    std::vector<std::uint16_t> out;
    for (std::uint64_t s = from; s < from + count; ++s)
        for (int c = first; c <= last; ++c)
            out.push_back(static_cast<std::uint16_t>(c << 12 | (code(c, s) & 0x0FFF)));
    return out;
}

unsigned sine(double hz, std::uint64_t scan, double phase = 0) {
    return static_cast<unsigned>(std::lround(2048 + 2000 * std::sin(2 * std::numbers::pi * hz * scan / kRate + phase)));
}

struct Header {
    std::uint32_t magic, number;
    std::uint8_t kind, mode, flags, channels, first;
    std::uint32_t columns;
    double t0, dt;
};
Header header(const Frame& f) {
    Header h{};
    std::memcpy(&h.magic, f.bytes.data(), 4);
    std::memcpy(&h.number, f.bytes.data() + 4, 4);
    h.kind = static_cast<std::uint8_t>(f.bytes[8]);
    h.mode = static_cast<std::uint8_t>(f.bytes[9]);
    h.flags = static_cast<std::uint8_t>(f.bytes[10]);
    h.channels = static_cast<std::uint8_t>(f.bytes[11]);
    h.first = static_cast<std::uint8_t>(f.bytes[12]);
    std::memcpy(&h.columns, f.bytes.data() + 16, 4);
    std::memcpy(&h.t0, f.bytes.data() + 24, 8);
    std::memcpy(&h.dt, f.bytes.data() + 32, 8);
    return h;
}
// Channel index k's (minimum, maximum) of column c.
std::pair<std::uint16_t, std::uint16_t> column(const Frame& f, int k, std::uint32_t c) {
    const Header h = header(f);
    std::uint16_t v[2];
    std::memcpy(v, f.bytes.data() + frame_layout::kHeaderBytes + (static_cast<std::size_t>(k) * h.columns + c) * 4, 4);
    return {v[0], v[1]};
}

View view(Mode mode, std::uint64_t screen, std::uint32_t columns = 100) {
    View v;
    v.firstChannel = 8;
    v.lastChannel = 9;
    v.scanRate = kRate;
    v.screenScans = screen;
    v.columns = columns;
    v.mode = mode;
    v.triggerChannel = 8;
    v.triggerLevelCode = 2048;
    v.preTrigger = 0.25;
    return v;
}

TEST(ScopeEnvelope, AOneSampleSpikeSurvivesAndEverySampleShowsWhenZoomedIn) {
    std::vector<std::uint16_t> samples(100'000, 2048);
    samples[54'321] = 4095;
    std::vector<std::uint16_t> pairs;
    envelope(samples, 500, pairs);
    int spikes = 0;
    for (std::size_t c = 0; c < 500; ++c) spikes += pairs[2 * c + 1] == 4095;
    EXPECT_EQ(spikes, 1);

    // A screen of fewer scans than columns carries the samples themselves.
    TraceEngine engine;
    engine.reset(view(Mode::Roll, 50));
    engine.ingest(words(8, 9, 0, 1000, [](int c, std::uint64_t s) { return c == 8 ? static_cast<unsigned>(s) : 7u; }));
    const auto f = engine.nextFrame(0, nullptr);
    ASSERT_TRUE(f);
    const Header h = header(*f);
    EXPECT_EQ(h.magic, frame_layout::kMagic);
    EXPECT_TRUE(h.flags & frame_layout::kFlagSamples);
    ASSERT_EQ(h.columns, 50u);
    for (std::uint32_t c = 0; c < 50; ++c) {
        EXPECT_EQ(column(*f, 0, c).first, 950 + c);
        EXPECT_EQ(column(*f, 0, c).second, 950 + c);
    }
}

TEST(ScopeEngine, AStreamStartingMidScanIsCutAtTheChannelTags) {
    TraceEngine engine;
    engine.reset(view(Mode::Roll, 10));
    auto w = words(8, 9, 0, 20, [](int c, std::uint64_t) { return c == 8 ? 100u : 200u; });
    w.erase(w.begin());  // starts with channel 9
    w.insert(w.begin() + 8, static_cast<std::uint16_t>(3 << 12));  // a word of a channel not scanned
    engine.ingest(w);
    EXPECT_EQ(engine.scansWritten(), 18u);
    const auto f = engine.nextFrame(0, nullptr);
    ASSERT_TRUE(f);
    for (std::uint32_t c = 0; c < header(*f).columns; ++c) {
        EXPECT_EQ(column(*f, 0, c).first, 100);
        EXPECT_EQ(column(*f, 1, c).first, 200);
    }
}

TEST(ScopeEngine, NormalTriggerHoldsThePhaseAndEveryChannelComesFromTheSameTrigger) {
    TraceEngine engine;
    View v = view(Mode::Normal, 2000, 2000);
    engine.reset(v);
    // Channel 8 a 1 kHz sine, channel 9 its inverse: at the same trigger the
    // two meet in the middle.
    std::uint64_t at = 0;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> atTrigger;
    int frames = 0;
    for (int tick = 0; tick < 40; ++tick) {
        engine.ingest(words(8, 9, at, 1667, [](int c, std::uint64_t s) {
            return c == 8 ? sine(1000, s, 0.3) : 4096 - sine(1000, s, 0.3);
        }));
        at += 1667;
        if (const auto f = engine.nextFrame(tick / 60.0, nullptr)) {
            ++frames;
            const Header h = header(*f);
            EXPECT_TRUE(h.flags & frame_layout::kFlagTriggered);
            const auto triggerColumn = static_cast<std::uint32_t>(std::lround(-h.t0 / h.dt));
            EXPECT_EQ(triggerColumn, 500u);  // 25 % of 2000
            const auto a = column(*f, 0, triggerColumn), b = column(*f, 1, triggerColumn);
            // The first sample at or above the level (a step is 126 codes),
            // and channel 9's of the same scan.
            EXPECT_GE(a.first, 2048);
            EXPECT_LT(a.first, 2048 + 130);
            EXPECT_EQ(a.first + b.first, 4096);
            atTrigger.push_back(column(*f, 0, triggerColumn + 100));
        }
    }
    EXPECT_GE(frames, 30);
    for (const auto& p : atTrigger) EXPECT_NEAR(p.first, atTrigger.front().first, 2);

    // Normal waits: a flat line never triggers, and draws nothing.
    engine.setView(v);
    for (int tick = 0; tick < 10; ++tick) {
        engine.ingest(words(8, 9, at, 1667, [](int, std::uint64_t) { return 1000u; }));
        at += 1667;
        EXPECT_FALSE(engine.nextFrame(1 + tick / 60.0, nullptr));
    }
    // Auto draws it anyway once the trigger is overdue.
    v.mode = Mode::Auto;
    engine.setView(v);
    int autoFrames = 0;
    for (int tick = 0; tick < 30; ++tick) {
        engine.ingest(words(8, 9, at, 1667, [](int, std::uint64_t) { return 1000u; }));
        at += 1667;
        if (const auto f = engine.nextFrame(2 + tick / 60.0, nullptr)) {
            ++autoFrames;
            EXPECT_FALSE(header(*f).flags & frame_layout::kFlagTriggered);
        }
    }
    EXPECT_GE(autoFrames, 2);
}

TEST(ScopeEngine, SingleStopsAfterOneFrameAndTheFrozenTraceZooms) {
    TraceEngine engine;
    View v = view(Mode::Single, 1000, 100);
    v.triggerRising = false;
    engine.reset(v);
    std::uint64_t at = 0;
    int frames = 0;
    for (int tick = 0; tick < 20; ++tick) {
        engine.ingest(words(8, 9, at, 2000, [](int, std::uint64_t s) { return sine(500, s); }));
        at += 2000;
        if (engine.nextFrame(tick / 60.0, nullptr)) ++frames;
    }
    EXPECT_EQ(frames, 1);
    EXPECT_TRUE(engine.singleDone());
    engine.freeze();
    ASSERT_TRUE(engine.frozen());
    // Zoomed in to 50 scans around the trigger: the samples themselves.
    std::vector<Measurement> m;
    const auto zoomed = engine.frozenView(-25 / kRate, 25 / kRate, 100, &m);
    ASSERT_TRUE(zoomed);
    const Header h = header(*zoomed);
    EXPECT_EQ(h.kind, frame_layout::kKindView);
    EXPECT_TRUE(h.flags & frame_layout::kFlagSamples);
    EXPECT_LE(h.columns, 53u);
    EXPECT_EQ(m.size(), 2u);
    // Past the held scans there is nothing; a reversed range is refused.
    EXPECT_FALSE(engine.frozenView(10, 11, 100, nullptr));
    EXPECT_FALSE(engine.frozenView(1, -1, 100, nullptr));
    EXPECT_FALSE(engine.frozenView(std::nan(""), 1, 100, nullptr));
    const std::string csv = engine.frozenCsv(-25 / kRate, 25 / kRate);
    EXPECT_EQ(csv.substr(0, csv.find('\n')), "time_s,ch8_V,ch9_V");
    EXPECT_NEAR(static_cast<double>(std::count(csv.begin(), csv.end(), '\n')), 52, 2);
}

TEST(ScopeEngine, AViewOfOtherChannelsWaitsForTheirAcquisition) {
    TraceEngine engine;
    engine.reset(view(Mode::Normal, 1000, 100));  // channels 8-9
    View other = view(Mode::Normal, 1000, 100);
    other.firstChannel = 0;
    other.lastChannel = 15;
    other.triggerChannel = 15;
    engine.setView(other);
    EXPECT_EQ(engine.view().firstChannel, 8);
    for (int tick = 0; tick < 10; ++tick) {
        engine.ingest(words(8, 9, tick * 2000ull, 2000, [](int, std::uint64_t s) { return sine(500, s); }));
        if (const auto f = engine.nextFrame(tick / 60.0, nullptr)) {
            EXPECT_EQ(header(*f).first, 8);
        }
    }
}

TEST(ScopeEngine, RollScrollsWholeColumnsAndLeavesTheUnfilledOnesBlank) {
    TraceEngine engine;
    engine.reset(view(Mode::Roll, 10'000, 100));  // 100 scans per column
    engine.ingest(words(8, 9, 0, 2550, [](int, std::uint64_t s) { return s == 2000 ? 4000u : 2048u; }));
    auto f = engine.nextFrame(0, nullptr);
    ASSERT_TRUE(f);
    ASSERT_EQ(header(*f).columns, 100u);
    // 25 whole columns are in, at the right end; the rest are blank.
    EXPECT_GT(column(*f, 0, 74).first, column(*f, 0, 74).second);
    EXPECT_EQ(column(*f, 0, 75).first, 2048);
    EXPECT_EQ(column(*f, 0, 95).second, 4000);  // the spike of scan 2000
    EXPECT_FALSE(engine.nextFrame(0.05, nullptr));  // no new column: nothing to send
    engine.ingest(words(8, 9, 2550, 1000, [](int, std::uint64_t) { return 2048u; }));
    f = engine.nextFrame(0.1, nullptr);
    ASSERT_TRUE(f);
    EXPECT_EQ(column(*f, 0, 85).second, 4000);  // ten columns further left
}

TEST(ScopeMeasure, ValuesAndTheReasonsWhenTheyCannotBeHad) {
    std::vector<std::uint16_t> wave(10'000);
    for (std::size_t i = 0; i < wave.size(); ++i) wave[i] = static_cast<std::uint16_t>(sine(1000, i));
    Measurement m = measure(8, wave, kRate);
    ASSERT_TRUE(m.frequency);
    EXPECT_NEAR(*m.frequency, 1000, 0.5);
    EXPECT_NEAR(m.mean, 0, 0.01);
    EXPECT_NEAR(m.rms, 2000 * 10.0 / 2048 / std::sqrt(2), 0.01);
    EXPECT_NEAR(m.max - m.min, 4000 * 10.0 / 2048, 0.01);

    struct Case {
        std::vector<std::uint16_t> samples;
        const char* why;
    };
    std::vector<std::uint16_t> oneCrossing(1000);
    for (std::size_t i = 0; i < oneCrossing.size(); ++i) oneCrossing[i] = static_cast<std::uint16_t>(sine(60, i));
    const Case cases[] = {
        {{}, "no samples on screen"},
        {std::vector<std::uint16_t>(500, 3000), "flat signal: peak-to-peak below 4 codes"},
        {oneCrossing, "fewer than two crossings on screen"},
    };
    for (const auto& c : cases) {
        m = measure(3, c.samples, kRate);
        EXPECT_FALSE(m.frequency);
        EXPECT_EQ(m.why, c.why);
    }
    EXPECT_DOUBLE_EQ(measure(3, std::vector<std::uint16_t>(500, 3000), kRate).mean, (3000 - 2048) * 10.0 / 2048);
}

}  // namespace
}  // namespace tqx::tool::scope
