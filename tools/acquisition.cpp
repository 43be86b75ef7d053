#include "tools/acquisition.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/host.h"
#include "tools/output_file.h"

namespace tqx::tool {
namespace {

// Enough buffers that the reader can go on while the controller writes one
// out, few enough that the data stays close to real time.
constexpr std::size_t kBufferCount = 4;
constexpr auto kControllerPoll = std::chrono::milliseconds(100);

// The status block comes from pipe 3; bit 0 of byte 14 says the card dropped
// samples because the reader fell behind.
constexpr std::int32_t kStatusPipe = 3;
constexpr std::uint32_t kStatusBlockSize = 512;
constexpr std::size_t kOverrunByte = 14;
constexpr std::uint8_t kOverrunBit = 0x01;

std::atomic<bool> gInterrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

// The first signal asks the acquisition to stop; a second one ends the tool
// at once, as the signal would, after removing the unfinished result files.
bool onInterrupt() noexcept {
    if (!gInterrupted.exchange(true, std::memory_order_relaxed)) return true;
    removeUnfinishedOutputs();
    return false;
}

// The state the reader and the controller share, guarded by `mutex`.
struct Exchange {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::size_t> freeBuffers;                      // GUARDED_BY(mutex)
    std::deque<std::pair<std::size_t, std::uint32_t>> filled;  // GUARDED_BY(mutex): buffer, words
    bool readerDone = false;                                   // GUARDED_BY(mutex)
    bool stop = false;                                         // GUARDED_BY(mutex)
    std::optional<LibraryFailure> readFailure;                 // GUARDED_BY(mutex)
    bool startDone = false;                                    // GUARDED_BY(mutex)
    std::optional<LibraryFailure> startFailure;                // GUARDED_BY(mutex)
    // Set before TQX5903_ReleaseDeviceAD is called. Read by the reader right
    // after each read returns, without the lock, to tell a read that the
    // stop drained from one that ran on the acquisition's own clock.
    std::atomic<bool> releasing{false};
};

// The reader starts the acquisition itself: TQX5903_InitDeviceAD reads and
// discards the card's first 512 words, which takes 512 sample periods (10 s
// at 50 samples/s) or longer with a trigger, and meanwhile the controller
// stays free to stop it (see runAcquisition).
void readerLoop(TQX5903_HANDLE card, const ADPara& para, const AcquisitionPlan& plan,
                std::vector<std::vector<std::uint16_t>>& buffers, Exchange& exchange) {
    const bool started = TQX5903_InitDeviceAD(card, &para) != 0;
    {
        std::lock_guard lock(exchange.mutex);
        if (!started) exchange.startFailure = LibraryFailure::capture("TQX5903_InitDeviceAD");
        exchange.startDone = true;
        exchange.changed.notify_all();
    }
    std::uint64_t requested = 0;
    while (started && requested < plan.words) {
        std::size_t buffer = 0;
        {
            std::unique_lock lock(exchange.mutex);
            exchange.changed.wait(lock, [&] { return exchange.stop || !exchange.freeBuffers.empty(); });
            if (exchange.stop) break;
            buffer = exchange.freeBuffers.back();
            exchange.freeBuffers.pop_back();
        }
        // The controller began to stop during the start: the card's clock is
        // no longer the acquisition's.
        if (exchange.releasing.load(std::memory_order_seq_cst)) {
            std::lock_guard lock(exchange.mutex);
            exchange.freeBuffers.push_back(buffer);
            break;
        }
        const auto words = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(plan.chunkWords, plan.words - requested));
        std::uint32_t got = 0;
        const bool ok = TQX5903_ReadDeviceAD(card, buffers[buffer].data(), words, &got) != 0;
        std::optional<LibraryFailure> failure;
        if (!ok) failure = LibraryFailure::capture("TQX5903_ReadDeviceAD");
        const bool drained = exchange.releasing.load(std::memory_order_seq_cst);

        std::lock_guard lock(exchange.mutex);
        if (drained) {
            exchange.freeBuffers.push_back(buffer);
            break;
        }
        // A failed read still delivered its first `got` words, on the
        // acquisition's clock: they are kept.
        exchange.filled.emplace_back(buffer, std::min(got, words));
        requested += words;
        exchange.changed.notify_all();
        if (failure) {
            exchange.readFailure = std::move(failure);
            break;
        }
    }
    std::lock_guard lock(exchange.mutex);
    exchange.readerDone = true;
    exchange.changed.notify_all();
}

// Starts the reader with the interrupts blocked, so that they reach the
// controller and never interrupt a read waiting in the driver.
std::thread startReader(TQX5903_HANDLE card, const ADPara& para, const AcquisitionPlan& plan,
                        std::vector<std::vector<std::uint16_t>>& buffers, Exchange& exchange) {
    const host::InterruptsBlocked blocked;
    return std::thread(readerLoop, card, std::cref(para), std::cref(plan), std::ref(buffers), std::ref(exchange));
}

}  // namespace

std::optional<std::string> unusableRecordReason(const ADPara& para) {
    auto outside = [](const char* name, std::int32_t value, std::int32_t min, std::int32_t max) {
        return std::string(name) + " " + std::to_string(value) + " is outside " + std::to_string(min) + "-" +
               std::to_string(max);
    };
    if (para.FirstChannel < 0 || para.FirstChannel > kLastChannel)
        return outside("FirstChannel", para.FirstChannel, 0, kLastChannel);
    if (para.LastChannel < 0 || para.LastChannel > kLastChannel)
        return outside("LastChannel", para.LastChannel, 0, kLastChannel);
    if (para.FirstChannel > para.LastChannel)
        return "FirstChannel " + std::to_string(para.FirstChannel) + " is above LastChannel " +
               std::to_string(para.LastChannel);
    if (para.Frequency < kMinSampleRate || para.Frequency > kMaxSampleRate)
        return outside("Frequency", para.Frequency, kMinSampleRate, kMaxSampleRate);
    return std::nullopt;
}

namespace {

using Buffers = std::vector<std::vector<std::uint16_t>>;

// Ctrl-C, or the plan's own stop.
bool stopWanted(const AcquisitionPlan& plan) noexcept {
    return InterruptCatcher::caught() || (plan.stop != nullptr && plan.stop->load(std::memory_order_relaxed));
}

// Waits for the reader's start. Ctrl-C during it is answered at once, the
// library's way: a release from this thread, whose fast release clock fills
// the start's read. It is repeated until the start has returned, since a
// release that lands before the start command is undone by it. Returns
// false when Ctrl-C ended the start and throws a LibraryError when it
// failed, in both cases with the reader joined and the card stopped.
bool awaitStart(TQX5903_HANDLE card, const AcquisitionPlan& plan, Exchange& exchange, std::thread& reader,
                const StartReport& starting, AcquisitionResult& result) {
    const auto startedAt = std::chrono::steady_clock::now();
    std::unique_lock lock(exchange.mutex);
    while (!exchange.startDone) {
        exchange.changed.wait_for(lock, kControllerPoll, [&] { return exchange.startDone; });
        if (exchange.startDone) continue;
        if (!stopWanted(plan)) {
            lock.unlock();
            starting(std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count());
            lock.lock();
            continue;
        }
        result.interrupted = true;
        exchange.releasing.store(true, std::memory_order_seq_cst);
        exchange.stop = true;
        exchange.changed.notify_all();
        lock.unlock();
        TQX5903_ReleaseDeviceAD(card);
        lock.lock();
    }
    if (!result.interrupted && !exchange.startFailure) return true;
    const auto failure = exchange.startFailure;
    exchange.stop = true;
    exchange.changed.notify_all();
    lock.unlock();
    reader.join();
    // A failed start is not undone by the library: the card may already be
    // sampling (its first read is what failed), and an interrupted one may
    // have been restarted after the first stop.
    TQX5903_ReleaseDeviceAD(card);
    if (result.interrupted) return false;
    throw LibraryError(*failure);
}

// Hands the filled buffers on in order, returning each to the reader.
void handOn(std::unique_lock<std::mutex>& lock, Exchange& exchange, Buffers& buffers, const WordConsumer& consume,
            AcquisitionResult& result) {
    while (!exchange.filled.empty()) {
        const auto [buffer, words] = exchange.filled.front();
        exchange.filled.pop_front();
        lock.unlock();
        consume(std::span<const std::uint16_t>(buffers[buffer].data(), words));
        result.wordsRead += words;
        lock.lock();
        exchange.freeBuffers.push_back(buffer);
        exchange.changed.notify_all();
    }
}

// Hands on what the reader reads until it is done or Ctrl-C comes; returns
// what the consumer threw, if it did.
std::exception_ptr handOnUntilDone(const AcquisitionPlan& plan, Exchange& exchange, Buffers& buffers,
                                   const WordConsumer& consume, const ProgressReport& progress,
                                   AcquisitionResult& result) {
    try {
        std::unique_lock lock(exchange.mutex);
        for (;;) {
            exchange.changed.wait_for(lock, kControllerPoll,
                                      [&] { return exchange.readerDone || !exchange.filled.empty(); });
            handOn(lock, exchange, buffers, consume, result);
            if (exchange.readerDone && exchange.filled.empty()) break;
            if (stopWanted(plan)) {
                result.interrupted = true;
                break;
            }
            lock.unlock();
            progress(result.wordsRead);
            lock.lock();
        }
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Whether the card overran is asked before the stop, while the reader may
// still wait on its own pipe.
void readOverrun(TQX5903_HANDLE card, AcquisitionResult& result) {
    std::array<std::uint8_t, kStatusBlockSize> status{};
    std::uint32_t statusBytes = 0;
    if (BulkRead(card, kStatusPipe, status.data(), kStatusBlockSize, &statusBytes))
        result.overrun = (status[kOverrunByte] & kOverrunBit) != 0;
    else
        result.statusFailure = LibraryFailure::capture("BulkRead");
}

// Stops the card, which ends a read the reader may be waiting in, and joins it.
void stopReader(TQX5903_HANDLE card, Exchange& exchange, std::thread& reader, AcquisitionResult& result) {
    exchange.releasing.store(true, std::memory_order_seq_cst);
    {
        std::lock_guard lock(exchange.mutex);
        exchange.stop = true;
        exchange.changed.notify_all();
    }
    if (!TQX5903_ReleaseDeviceAD(card)) result.releaseFailure = LibraryFailure::capture("TQX5903_ReleaseDeviceAD");
    reader.join();
}

}  // namespace

AcquisitionResult runAcquisition(TQX5903_HANDLE card, const ADPara& para, const AcquisitionPlan& plan,
                                 const WordConsumer& consume, const ProgressReport& progress,
                                 const StartReport& starting) {
    AcquisitionResult result;
    const std::uint32_t chunk = plan.chunkWords > 0 ? plan.chunkWords : 1;
    Buffers buffers(kBufferCount, std::vector<std::uint16_t>(chunk));
    Exchange exchange;
    for (std::size_t i = 0; i < kBufferCount; ++i) exchange.freeBuffers.push_back(i);
    AcquisitionPlan readerPlan = plan;
    readerPlan.chunkWords = chunk;
    std::thread reader = startReader(card, para, readerPlan, buffers, exchange);

    if (!awaitStart(card, plan, exchange, reader, starting, result)) return result;
    result.started = true;

    std::exception_ptr consumerError = handOnUntilDone(plan, exchange, buffers, consume, progress, result);
    readOverrun(card, result);
    stopReader(card, exchange, reader, result);
    // What the reader had read before the stop is still handed on.
    if (!consumerError) {
        try {
            std::unique_lock lock(exchange.mutex);
            handOn(lock, exchange, buffers, consume, result);
        } catch (...) {
            consumerError = std::current_exception();
        }
    }
    if (consumerError) std::rethrow_exception(consumerError);
    result.readFailure = std::move(exchange.readFailure);
    progress(result.wordsRead);
    return result;
}

InterruptCatcher::InterruptCatcher() {
    gInterrupted.store(false, std::memory_order_relaxed);
    host::catchInterrupts(onInterrupt);
}

InterruptCatcher::~InterruptCatcher() { host::restoreInterrupts(); }

bool InterruptCatcher::caught() noexcept { return gInterrupted.load(std::memory_order_relaxed); }

}  // namespace tqx::tool
