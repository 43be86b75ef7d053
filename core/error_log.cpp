// The process-wide error log.
//
// One list for the whole process, appended to and searched from any thread
// without a lock (see ErrorLog in library_context.h). Each entry is kept as
// its line of the log file, formatted at the moment of the append, so that
// rendering the file at unload is a plain concatenation.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "core/core.h"
#include "core/library_context.h"
#include "core/messages.h"
#include "platform/system.h"

namespace tqx::core {

namespace {

// How long an append that replaces an entry being read looks again at once
// before it lets other threads run between looks (a lookup reads an entry
// for well under a microsecond).
constexpr int kLooksBeforeYielding = 100;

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

ErrorEntry::ErrorEntry(std::string_view timestamp, std::string_view functionName, std::string_view message,
                       std::string_view codeText) {
    constexpr std::string_view kBeforeName = "   [", kAfterName = "] ", kAfterMessage = "  ", kLineEnd = "\r\n";
    line_.reserve(timestamp.size() + kBeforeName.size() + functionName.size() + kAfterName.size() + message.size() +
                  kAfterMessage.size() + codeText.size() + kLineEnd.size());
    line_.append(timestamp).append(kBeforeName);
    nameAt_ = line_.size();
    nameLength_ = functionName.size();
    line_.append(functionName).append(kAfterName);
    messageAt_ = line_.size();
    messageLength_ = message.size();
    line_.append(message).append(kAfterMessage).append(codeText).append(kLineEnd);
}

void ErrorLog::append(std::int32_t code, std::string_view functionName, std::string_view message) {
    auto fresh = std::make_unique<Stored>(Stored{0, ErrorEntry(formatTimestamp(platform::systemTimeUtc(kTimestampOffsetSeconds)),
                                                               functionName, message, formatCode(code))});
    const std::uint64_t ticket = nextTicket_.fetch_add(1, std::memory_order_acq_rel);
    fresh->ticket = ticket;
    Place& place = places_[static_cast<std::size_t>(ticket % kPlaces)];
    // The entry replaced is of an earlier round, so no longer in the log;
    // lookups that were reading it when it was replaced are let finish.
    std::unique_ptr<const Stored> replaced(place.stored.exchange(fresh.release(), std::memory_order_seq_cst));
    place.key.store(keyOf(ticket, functionName), std::memory_order_release);
    if (replaced == nullptr) return;
    const std::uint32_t before = place.half.fetch_xor(1, std::memory_order_seq_cst) & 1;
    for (int looks = 0; place.readers[before].load(std::memory_order_seq_cst) != 0; ++looks)
        if (looks >= kLooksBeforeYielding) std::this_thread::yield();
}

// A key is the ticket's low 40 bits and 24 bits of the name's hash: enough
// to pass over nearly every entry of another name or round unread. A key
// that fits is only a hint; the entry itself decides.
constexpr unsigned kKeyHashBits = 24;

std::uint64_t ErrorLog::keyOf(std::uint64_t ticket, std::string_view functionName) noexcept {
    const std::uint64_t hash = std::hash<std::string_view>{}(functionName) & ((std::uint64_t{1} << kKeyHashBits) - 1);
    return ticket << kKeyHashBits | hash;
}

bool ErrorLog::keyHasTicket(std::uint64_t key, std::uint64_t ticket) noexcept {
    return key != kNoKey && key >> kKeyHashBits == (ticket << kKeyHashBits) >> kKeyHashBits;
}

void ErrorLog::held(std::uint64_t& first, std::uint64_t& end) const noexcept {
    end = nextTicket_.load(std::memory_order_acquire);
    const std::uint64_t roundStart = end == 0 ? 0 : (end - 1) / kPlaces * kPlaces;
    first = std::max(roundStart, clearedAt_.load(std::memory_order_acquire));
}

template <typename Read>
bool ErrorLog::readEntry(std::uint64_t ticket, Read&& read) const {
    const Place& place = places_[static_cast<std::size_t>(ticket % kPlaces)];
    // Counted first, then the entry taken: an append that replaces it after
    // this sees the count and waits; one that replaced it before is seen.
    const std::uint32_t half = place.half.load(std::memory_order_seq_cst) & 1;
    place.readers[half].fetch_add(1, std::memory_order_seq_cst);
    const Stored* stored = place.stored.load(std::memory_order_seq_cst);
    const bool found = stored != nullptr && stored->ticket == ticket && read(stored->entry);
    place.readers[half].fetch_sub(1, std::memory_order_release);
    return found;
}

std::size_t ErrorLog::lookup(std::string_view functionName, char* messageOut) const {
    std::uint64_t first = 0, end = 0;
    held(first, end);
    char* p = messageOut;
    const std::uint64_t wanted = keyOf(0, functionName);  // the name's part of the key
    bool found = false;
    for (std::uint64_t ticket = end; ticket > first && !found; --ticket) {
        const std::uint64_t key = places_[static_cast<std::size_t>((ticket - 1) % kPlaces)].key.load(std::memory_order_acquire);
        if (key != ((ticket - 1) << kKeyHashBits | wanted)) continue;
        found = readEntry(ticket - 1, [&](const ErrorEntry& entry) {
            if (entry.functionName() != functionName) return false;
            const std::string_view message = entry.message();
            std::memcpy(p, message.data(), message.size());
            p += message.size();
            return true;
        });
    }
    if (!found) {
        std::memcpy(p, messages::kNoMessage.data(), messages::kNoMessage.size());
        p += messages::kNoMessage.size();
    }
    *p++ = '[';
    std::memcpy(p, functionName.data(), functionName.size());
    p += functionName.size();
    *p++ = ']';
    *p = '\0';
    return static_cast<std::size_t>(p - messageOut);
}

std::size_t ErrorLog::size() const {
    std::uint64_t first = 0, end = 0;
    held(first, end);
    std::size_t n = 0;
    for (std::uint64_t ticket = first; ticket < end; ++ticket)
        n += keyHasTicket(places_[static_cast<std::size_t>(ticket % kPlaces)].key.load(std::memory_order_acquire), ticket) ? 1 : 0;
    return n;
}

std::string ErrorLog::render() const {
    std::uint64_t first = 0, end = 0;
    held(first, end);
    std::string out;
    for (std::uint64_t ticket = first; ticket < end; ++ticket) {
        readEntry(ticket, [&](const ErrorEntry& entry) {
            out += entry.line();
            return true;
        });
    }
    return out;
}

std::size_t ErrorLog::piecesUnlocked(std::string_view* out, std::size_t room) const {
    std::uint64_t first = 0, end = 0;
    held(first, end);
    std::size_t k = 0;
    for (std::uint64_t ticket = first; ticket < end && k + kPiecesPerEntry <= room; ++ticket) {
        const Stored* stored = places_[static_cast<std::size_t>(ticket % kPlaces)].stored.load(std::memory_order_acquire);
        if (stored != nullptr && stored->ticket == ticket) out[k++] = stored->entry.line();
    }
    return k;
}

void ErrorLog::clear() {
    // The next append starts a round of its own; the entries are freed.
    const std::uint64_t end = nextTicket_.load(std::memory_order_acquire);
    const std::uint64_t next = (end + kPlaces - 1) / kPlaces * kPlaces;
    nextTicket_.store(next, std::memory_order_release);
    clearedAt_.store(next, std::memory_order_release);
    for (Place& place : places_) {
        place.key.store(kNoKey, std::memory_order_release);
        delete place.stored.exchange(nullptr, std::memory_order_acq_rel);
    }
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
