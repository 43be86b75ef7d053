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
#include "platform/thread_annotations.h"

namespace tqx::core {

// One failed call, as four texts in the order the log file shows them.
struct ErrorEntry {
    std::string timestamp;     // "YYYY/MM/DD hh:mm:ss:mmm", UTC+8, day padded with a blank
    std::string functionName;  // the exported name
    std::string message;       // byte for byte
    std::string codeText;      // "%d(Dec)"
};

// Ordered list of entries, oldest first. All members may be called from any
// thread at the same time.
class ErrorLog {
public:
    void append(std::int32_t code, std::string_view functionName, std::string_view message);
    // Writes "<message>[<name>]\0" for the newest entry of that name, or the
    // "No error message" text; returns the length written without the zero.
    std::size_t lookup(std::string_view functionName, char* messageOut) const;
    std::size_t size() const;
    std::string render() const;
    // The pieces of the same bytes, kPiecesPerEntry per entry, read without
    // the lock and without allocating, for the end of the process: the
    // other threads are gone by then, and one of them may have been stopped
    // holding the lock or the allocator's. Every entry it finds is complete.
    // Fills at most `room` pieces; returns their number.
    static constexpr std::size_t kPiecesPerEntry = 8;
    std::size_t piecesUnlocked(std::string_view* out, std::size_t room) const NO_THREAD_SAFETY_ANALYSIS;
    void clear();

private:
    // Lookups only read, so they share the lock and run side by side on
    // any number of threads; appends and clearing take it alone. Writers
    // first queue on writerMutex_, so that the reader-writer lock never has
    // more than one writer waiting for it (writers contending for such a
    // lock cost far more than writers queueing on a plain mutex), and say
    // so in writerWaiting_: a lookup that sees it waits on writerMutex_
    // until the writer is done. The platform's reader-writer lock lets new
    // readers in while a writer waits, so without this a steady stream of
    // lookups could keep an append waiting indefinitely.
    mutable std::mutex writerMutex_;
    std::atomic<bool> writerWaiting_{false};  // set and cleared under writerMutex_
    mutable SharedMutex mutex_;
    // The entries are the first count_ slots. The slots never move, and a
    // slot is written before count_ takes it in (release), so a reader
    // without the lock sees only complete entries.
    std::array<ErrorEntry, kMaxLogEntries + 1> slots_ GUARDED_BY(mutex_);
    std::atomic<std::size_t> count_{0};  // written under mutex_

    // Exclusive use of the entries, for an append or a clear.
    class SCOPED_CAPABILITY WriterTurn {
    public:
        explicit WriterTurn(ErrorLog& log) ACQUIRE(log.mutex_);
        ~WriterTurn() RELEASE();
        WriterTurn(const WriterTurn&) = delete;
        WriterTurn& operator=(const WriterTurn&) = delete;

    private:
        ErrorLog& log_;
        std::lock_guard<std::mutex> writer_;
    };
    // Shared use of the entries, for reading them.
    class SCOPED_CAPABILITY ReaderTurn {
    public:
        explicit ReaderTurn(const ErrorLog& log) ACQUIRE_SHARED(log.mutex_);
        ~ReaderTurn() RELEASE();
        ReaderTurn(const ReaderTurn&) = delete;
        ReaderTurn& operator=(const ReaderTurn&) = delete;

    private:
        const ErrorLog& log_;
    };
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
