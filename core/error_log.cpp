// The process-wide error log.
//
// One list for the whole process, appended to and searched from any thread;
// a reader-writer lock guards it, so that lookups on many threads do not
// queue behind each other. Entries are kept as their four texts, formatted
// at the moment of the append, so that rendering the file at unload is a
// plain concatenation.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <new>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/library_context.h"
#include "core/messages.h"
#include "platform/system.h"

namespace tqx::core {

namespace {

// The timestamp is written as a true UTC+8 wall-clock time.
constexpr std::int64_t kTimestampOffsetSeconds = 8 * 3600;

std::string formatCode(std::int32_t code) {
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%d(Dec)", code);
    return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

std::string formatTimestamp(const platform::UtcTime& t) {
    char text[96];
    const int n = std::snprintf(text, sizeof text, "%4.4d/%2.2d/%2d %2.2d:%2.2d:%2.2d:%3.3d", t.year,
                                t.month, t.day, t.hour, t.minute, t.second, t.millisecond);
    return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

void ErrorLog::append(std::int32_t code, std::string_view functionName, std::string_view message) {
    ErrorEntry entry{formatTimestamp(platform::systemTimeUtc(kTimestampOffsetSeconds)), std::string(functionName), std::string(message), formatCode(code)};
    // The entries of an emptied log are destroyed after the lock is given
    // up, so that other threads do not wait while their texts are freed.
    std::vector<ErrorEntry> emptied;
    if (count_.load(std::memory_order_relaxed) > kMaxLogEntries) emptied.reserve(kMaxLogEntries + 1);
    WriterTurn turn(*this);
    std::size_t n = count_.load(std::memory_order_relaxed);
    if (n > kMaxLogEntries) {
        count_.store(0, std::memory_order_release);
        for (std::size_t i = 0; i < n; ++i) {
            if (emptied.size() < emptied.capacity())
                emptied.push_back(std::move(slots_[i]));
            else
                ErrorEntry gone(std::move(slots_[i]));
        }
        n = 0;
    }
    slots_[n] = std::move(entry);
    count_.store(n + 1, std::memory_order_release);
}

ErrorLog::WriterTurn::WriterTurn(ErrorLog& log) : log_(log), writer_(log.writerMutex_) {
    // The flag is only a hint to lookups that have not yet taken the lock;
    // the lock itself orders the entries.
    log_.writerWaiting_.store(true, std::memory_order_relaxed);
    log_.mutex_.lock();
}

ErrorLog::WriterTurn::~WriterTurn() {
    log_.mutex_.unlock();
    log_.writerWaiting_.store(false, std::memory_order_relaxed);
}

ErrorLog::ReaderTurn::ReaderTurn(const ErrorLog& log) : log_(log) {
    if (log_.writerWaiting_.load(std::memory_order_relaxed)) {
        // Let the waiting writer go first.
        std::lock_guard passing(log_.writerMutex_);
    }
    log_.mutex_.lock_shared();
}

ErrorLog::ReaderTurn::~ReaderTurn() { log_.mutex_.unlock_shared(); }

namespace {

std::string renderEntries(const ErrorEntry* entries, std::size_t n) {
    std::string out;
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const ErrorEntry& e = entries[i];
        total += e.timestamp.size() + e.functionName.size() + e.message.size() + e.codeText.size() + 10;
    }
    out.reserve(total);
    for (std::size_t i = 0; i < n; ++i) {
        const ErrorEntry& e = entries[i];
        out += e.timestamp;
        out += "   [";
        out += e.functionName;
        out += "] ";
        out += e.message;
        out += "  ";
        out += e.codeText;
        out += "\r\n";
    }
    return out;
}

}  // namespace

std::size_t ErrorLog::lookup(std::string_view functionName, char* messageOut) const {
    const ReaderTurn turn(*this);
    std::string_view message = messages::kNoMessage;
    for (std::size_t i = count_.load(std::memory_order_relaxed); i-- > 0;) {
        if (slots_[i].functionName == functionName) {
            message = slots_[i].message;
            break;
        }
    }
    char* p = messageOut;
    std::memcpy(p, message.data(), message.size());
    p += message.size();
    *p++ = '[';
    std::memcpy(p, functionName.data(), functionName.size());
    p += functionName.size();
    *p++ = ']';
    *p = '\0';
    return static_cast<std::size_t>(p - messageOut);
}

std::size_t ErrorLog::size() const { return count_.load(std::memory_order_acquire); }

std::string ErrorLog::render() const {
    const ReaderTurn turn(*this);
    return renderEntries(slots_.data(), count_.load(std::memory_order_relaxed));
}

std::size_t ErrorLog::piecesUnlocked(std::string_view* out, std::size_t room) const {
    const std::size_t n = count_.load(std::memory_order_acquire);
    std::size_t k = 0;
    for (std::size_t i = 0; i < n && k + kPiecesPerEntry <= room; ++i) {
        const ErrorEntry& e = slots_[i];
        out[k++] = e.timestamp;
        out[k++] = "   [";
        out[k++] = e.functionName;
        out[k++] = "] ";
        out[k++] = e.message;
        out[k++] = "  ";
        out[k++] = e.codeText;
        out[k++] = "\r\n";
    }
    return k;
}

void ErrorLog::clear() {
    WriterTurn turn(*this);
    const std::size_t n = count_.load(std::memory_order_relaxed);
    count_.store(0, std::memory_order_release);
    // Moved out rather than assigned empty, which would keep the texts'
    // memory (an unloaded library could never give it back).
    for (std::size_t i = 0; i < n; ++i) ErrorEntry gone(std::move(slots_[i]));
}

void logError(std::int32_t code, std::string_view functionName, std::string_view message) noexcept {
    try {
        context().log.append(code, functionName, message);
    } catch (...) {
        // Out of memory: the entry is lost, but the failure is still reported
        // through the last-error value below.
    }
    if (code != 0) platform::setLastError(static_cast<std::uint32_t>(code));
}

std::size_t lookupError(std::string_view functionName, char* messageOut) noexcept {
    return context().log.lookup(functionName, messageOut);
}

std::size_t logSize() noexcept { return context().log.size(); }

std::string renderLog() { return context().log.render(); }



void clearLogForTesting() noexcept { context().log.clear(); }

}  // namespace tqx::core
