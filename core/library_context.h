// The process-wide library context and its error log (internal to core/).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<ErrorEntry> entries_;  // guarded by mutex_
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
