// The CSV files a virtual card replays: any text is refused with a reason
// or becomes a replay whose every lookup stays inside the recording.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sim/replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tqx::sim::Replay::Recording recording;
    std::string error;
    if (!tqx::sim::parseRecordingCsv(text, recording, error)) return 0;
    const int firstInput = size > 0 ? static_cast<int>(data[0] % 18) - 1 : -1;
    const auto replay = tqx::sim::Replay::fromRecording(std::move(recording), firstInput, size % 2 == 0, error);
    if (!replay) return 0;
    for (int channel = 0; channel < 16; ++channel)
        for (const std::uint64_t tick : {std::uint64_t{0}, replay->periodTicks() * replay->scans() - 1,
                                         replay->periodTicks() * replay->scans() * 3 + 7, ~std::uint64_t{0}})
            if (const auto code = replay->code(channel, tick); code && *code > 4095) __builtin_trap();
    return 0;
}
