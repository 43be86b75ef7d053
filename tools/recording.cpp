#include "tools/recording.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tqx::tool {
namespace {

// Base-clock ticks per microsecond of the group interval.
constexpr double kTicksPerMicrosecond = 40.0;

std::string triggerWords(const ADPara& para) {
    if (para.TriggerMode == 0) return "none";
    if (para.TriggerMode == 1 && para.TriggerDir == 0) return "rising";
    if (para.TriggerMode == 1 && para.TriggerDir == 1) return "falling";
    if (para.TriggerMode == 1) return "either";
    return "mode " + std::to_string(para.TriggerMode);
}

}  // namespace

std::string utcNow() {
    const auto now = std::chrono::system_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
    const std::tm utc = *std::gmtime(&seconds);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(micros % 1'000'000));
    return text;
}

RecordingInfo describeRecording(const RunDescription& run, const SampleClock& clock) {
    const ADPara& para = run.para;
    RecordingInfo info;
    for (int c = para.FirstChannel; c <= para.LastChannel; ++c) info.channels.push_back(c);
    const auto channels = static_cast<std::int64_t>(info.channels.size());
    info.sampleRateHz = sampleRate(clock);
    info.divider = para.Frequency > 0 ? static_cast<std::int64_t>(kBaseClockHz) / para.Frequency : 0;
    info.firstScanWord = static_cast<std::int64_t>(run.firstScanWord);
    info.firstScanTimeS = timeOfWord(clock, run.firstScanWord);
    info.groupMode = (para.ADMode & 1) != 0;
    info.scansPerGroup = para.LoopsOfGroup & 0xFFFF;
    info.groupPauseS = static_cast<double>(static_cast<std::uint32_t>(
                           static_cast<std::int64_t>(para.GroupInterval) * static_cast<std::int64_t>(kTicksPerMicrosecond))) /
                       kBaseClockHz;
    info.inputRangeCode = para.InputRange;
    info.scaleFactor = kVoltsPerCode;
    info.addOffset = -kMidScaleCode * kVoltsPerCode;
    info.startTimeUtc = utcNow();
    info.trigger = triggerWords(para);
    info.triggerMode = para.TriggerMode;
    info.triggerDirection = para.TriggerDir;
    info.triggerLevelMv = run.triggerLevelMv;
    info.triggerChannel = para.FirstChannel;
    // The crossing is the first word of the stream, before the discarded
    // start-up words: a negative scan index, counted from scan 0 of the file.
    info.triggerScanIndex = -static_cast<std::int64_t>(run.firstScanWord) / std::max<std::int64_t>(1, channels);
    info.logicalId = run.logicalId;
    info.physicalId = run.physicalId;
    std::uint32_t firmware = 0, fixed = 0;
    if (TQX5903_GetDevVersion(run.card, &firmware, &fixed)) {
        info.firmware = firmware;
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", fixed);
        info.libraryVersion = text;
    } else {
        info.libraryVersion = "unknown";
    }
#ifdef TQX_VERSION
    info.toolVersion = TQX_VERSION;
#endif
    info.storedRecord = parameterRecordText(run.stored);
    info.acquisitionRecord = parameterRecordText(para);
    info.scansRequested = static_cast<std::int64_t>(run.scansRequested);
    return info;
}

}  // namespace tqx::tool
