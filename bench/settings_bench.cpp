// The settings store: saving and loading a card's parameter record on a
// warm store (the database file and its connection already made), in the
// run's private configuration directory. The card is the in-process one, so
// the figures are the store's and the library's cost alone.
#include <benchmark/benchmark.h>

#include "TQX5903.h"
#include "bench/environment.h"
#include "bench/measure.h"
#include "bench/names.h"
#include "bench/quiet_card.h"

namespace tqx::bench {

namespace {

using SettingsCall = int32_t (*)(TQX5903_HANDLE, ADPara*);

int32_t save(TQX5903_HANDLE h, ADPara* p) { return TQX5903_SaveParaAD(h, p); }
int32_t load(TQX5903_HANDLE h, ADPara* p) { return TQX5903_LoadParaAD(h, p); }

void settingsBench(benchmark::State& state, SettingsCall call) {
    QuietCardScope card;
    if (card.handle == nullptr) {
        state.SkipWithError("cannot open the in-process card");
        return;
    }
    ADPara record = acquisitionRecord(0, 15, 100'000);
    if (TQX5903_SaveParaAD(card.handle, &record) != 1 || TQX5903_LoadParaAD(card.handle, &record) != 1) {
        state.SkipWithError("the settings store refused the first save");
        return;
    }
    bool ok = true;
    const auto start = Clock::now();
    for (auto _ : state) ok = call(card.handle, &record) == 1 && ok;
    const double wall = secondsSince(start);
    if (!ok) {
        state.SkipWithError("a settings call failed");
        return;
    }
    state.counters["ms_per_call"] = wall * 1e3 / static_cast<double>(state.iterations());
}

const bool registered = [] {
    benchmark::RegisterBenchmark(names::kSave, settingsBench, &save)->MinTime(0.5)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(names::kLoad, settingsBench, &load)->MinTime(0.5)->UseRealTime()->Unit(benchmark::kMicrosecond);
    return true;
}();

}  // namespace

}  // namespace tqx::bench
