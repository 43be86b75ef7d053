// One analog-input acquisition, run the way the library is meant to be used:
// a reader thread calls TQX5903_ReadDeviceAD in a loop into a small pool of
// reusable buffers, while the calling thread, the controller, hands each
// filled buffer to the consumer, watches for Ctrl-C and finally ends the
// acquisition with TQX5903_ReleaseDeviceAD, which may find the reader still
// waiting in the driver.
//
// The controller consumes the data, so the reader never waits for a disk or
// for the formatting of a file: it only reads. When the consumer falls
// behind, the reader runs out of free buffers and the card's own buffer takes
// up the slack (until it overruns, which the status block then reports).
//
// Thread safety: run() is called on one thread; it starts and joins the
// reader itself. The consumer and the progress callback run on the calling
// thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "TQX5903.h"
#include "tools/errors.h"
#include "wire/packet_layout.h"

namespace tqx::tool {

// The sample rates the tool asks of the card: the card divides its 40 MHz
// clock by a whole number, so 40,000,000 samples/s is the fastest.
inline constexpr std::int32_t kMinSampleRate = 1;
inline constexpr std::int32_t kMaxSampleRate = wire::adparam::kBaseClockHz;
inline constexpr std::int32_t kLastChannel = 15;

// Why `para` cannot be acquired by the tool ("FirstChannel 99 is outside
// 0-15"), or nothing when it can: a scan from FirstChannel up to
// LastChannel within 0-15, and a Frequency the card can divide its clock
// for. The settings command checks what it stores the same way.
std::optional<std::string> unusableRecordReason(const ADPara& para);

struct AcquisitionPlan {
    std::uint64_t words = 0;       // words to read after the start
    std::uint32_t chunkWords = 0;  // words per TQX5903_ReadDeviceAD call
    // When set, another thread may stop the acquisition through it as Ctrl-C
    // would (the result is then interrupted); it is looked at as often.
    const std::atomic<bool>* stop = nullptr;
};

struct AcquisitionResult {
    bool started = false;         // the start's first 512 words came in
    std::uint64_t wordsRead = 0;  // handed to the consumer
    bool interrupted = false;     // stopped early by Ctrl-C or SIGTERM
    bool overrun = false;         // the card dropped samples (status byte 14, bit 0)
    // Library calls that failed once the acquisition had started; the words
    // read before them were still handed on.
    std::optional<LibraryFailure> readFailure;
    std::optional<LibraryFailure> statusFailure;
    std::optional<LibraryFailure> releaseFailure;
};

using WordConsumer = std::function<void(std::span<const std::uint16_t>)>;
using ProgressReport = std::function<void(std::uint64_t wordsSoFar)>;
// Called about ten times a second while the start waits for its first words.
using StartReport = std::function<void(double secondsWaited)>;

// Sends `para` and starts the card (throws a LibraryError when that fails,
// with nothing left running), reads plan.words words or until interrupted,
// then stops the card. Ctrl-C during the start ends it at once: the result
// is then interrupted and not started. A read that completes after the stop began is dropped:
// the stop reprograms the sample clock to drain it, so its samples are not
// on the clock of the acquisition. Throws what the consumer throws, after the
// card was stopped.
AcquisitionResult runAcquisition(TQX5903_HANDLE card, const ADPara& para, const AcquisitionPlan& plan,
                                 const WordConsumer& consume, const ProgressReport& progress,
                                 const StartReport& starting);

// While alive, the first SIGINT or SIGTERM asks the acquisition to stop; a
// second one ends the process as usual, removing the unfinished OutputFiles
// first.
class InterruptCatcher {
public:
    InterruptCatcher();
    ~InterruptCatcher();
    InterruptCatcher(const InterruptCatcher&) = delete;
    InterruptCatcher& operator=(const InterruptCatcher&) = delete;
    static bool caught() noexcept;
};

}  // namespace tqx::tool
