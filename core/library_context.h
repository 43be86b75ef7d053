// The process-wide library context and its error log (internal to core/).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"

namespace tqx::core {

// One failed call, kept as its line of the log file: the timestamp
// ("YYYY/MM/DD hh:mm:ss:mmm", UTC+8, day padded with a blank), "   [", the
// exported name, "] ", the message byte for byte, two blanks, the code text
// ("%d(Dec)") and CR LF. One allocation per entry, and the file is the
// lines one after another.
class ErrorEntry {
public:
    ErrorEntry(std::string_view timestamp, std::string_view functionName, std::string_view message,
               std::string_view codeText);
    std::string_view line() const noexcept { return line_; }
    std::string_view functionName() const noexcept { return std::string_view(line_).substr(nameAt_, nameLength_); }
    std::string_view message() const noexcept { return std::string_view(line_).substr(messageAt_, messageLength_); }

private:
    std::string line_;
    std::size_t nameAt_, nameLength_, messageAt_, messageLength_;
};

// Ordered list of entries, oldest first. All members may be called from any
// thread at the same time; clear() only while no other call runs.
//
// The log takes no lock. Every append draws the next number of one counter,
// its ticket, and that number alone says where the entry goes: the log holds
// at most kPlaces entries, and the kPlaces appends from a multiple of kPlaces
// on fill the places 0 to kPlaces - 1 in turn, the first of them finding the
// log full and starting it afresh. The tickets drawn so far thus say what the
// log holds: the tickets from the last multiple of kPlaces below the newest
// (or from the last clear(), when that is later) to the newest. Each place
// holds the newest entry put there together with its ticket, so that a lookup
// takes only entries whose ticket it expects, and never one of an older
// round, nor one of a later round that overwrote it (the log was emptied
// since). An append that has drawn its ticket but not yet stored its entry is
// not yet in the log for a lookup at that moment. Beside the entry each
// place keeps a key, its ticket's low bits and a hash of its name, stored
// after the entry: a lookup passes over the places whose key does not fit
// without touching their entries. A lookup that reads an entry counts itself
// in its place's readers while it does, and an append that replaces an entry
// frees the old one only once no lookup that may hold it is counted there.
// Readers are counted in two halves, which an append swaps when it replaces
// the entry: it waits for the readers counted before, never for the later
// ones, so a steady stream of lookups cannot hold it up.
class ErrorLog {
public:
    void append(std::int32_t code, std::string_view functionName, std::string_view message);
    // Writes "<message>[<name>]\0" for the newest entry of that name, or the
    // "No error message" text; returns the length written without the zero.
    std::size_t lookup(std::string_view functionName, char* messageOut) const;
    std::size_t size() const;
    std::string render() const;
    // The same bytes as pieces, kPiecesPerEntry per entry (an entry is its
    // line), read without counting as a reader and without allocating, for
    // the end of the process: the other threads are gone by then, stopped
    // wherever they were, so nothing frees an entry any more. Every entry it
    // finds is complete (an append stopped before it stored its entry is
    // passed over). Fills at most `room` pieces; returns their number.
    static constexpr std::size_t kPiecesPerEntry = 1;
    std::size_t piecesUnlocked(std::string_view* out, std::size_t room) const;
    void clear();

    // An append that finds kMaxLogEntries + 1 entries empties the log.
    static constexpr std::uint64_t kPlaces = kMaxLogEntries + 1;

private:
    struct Stored {
        std::uint64_t ticket;
        ErrorEntry entry;
    };
    // One place to a cache line, so that appends on several threads do not
    // share them.
    struct alignas(64) Place {
        std::atomic<const Stored*> stored{nullptr};
        std::atomic<std::uint64_t> key{kNoKey};
        mutable std::atomic<std::uint32_t> readers[2] = {0, 0};
        std::atomic<std::uint32_t> half{0};  // the half new readers are counted in
    };
    // Reads the entry of `ticket`, if its place still holds it, with
    // `read(entry)` while the place counts the caller as a reader; false
    // when the place holds another.
    template <typename Read>
    bool readEntry(std::uint64_t ticket, Read&& read) const;
    static constexpr std::uint64_t kNoKey = ~std::uint64_t{0};
    static std::uint64_t keyOf(std::uint64_t ticket, std::string_view functionName) noexcept;
    static bool keyHasTicket(std::uint64_t key, std::uint64_t ticket) noexcept;

    // The tickets of the entries the log holds, oldest first: [first, end).
    void held(std::uint64_t& first, std::uint64_t& end) const noexcept;

    std::atomic<std::uint64_t> nextTicket_{0};
    std::atomic<std::uint64_t> clearedAt_{0};  // the first ticket after the last clear()
    std::array<Place, kPlaces> places_{};
};

struct LibraryContext {
    ErrorLog log;
    std::string vendorKey;  // set by initInstance()
};

// The context of this process. It is created at load, before any exported
// function can run, and its storage is never destroyed, so that a thread
// still calling into the library while the process exits finds it intact;
// exitInstance() writes the log and gives its memory back.
LibraryContext& context() noexcept;

}  // namespace tqx::core
