// How the tool's subcommands fail: their exit statuses, the errors they
// throw, and a failed library call reported the way a user wants to read it.
//
// Thread safety: a LibraryFailure must be captured on the thread whose
// library call failed, because the last-error value it records belongs to
// that thread; once captured it may be handed to any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tqx::tool {

class ArgList;

// Exit statuses of every subcommand.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;      // a library call or a file operation failed
inline constexpr int kExitUsage = 2;        // bad arguments
inline constexpr int kExitOverrun = 3;       // acquire: done, but the card dropped samples
inline constexpr int kExitInterrupted = 130; // stopped by Ctrl-C (128 + SIGINT; other signals 128 + N)

// Bad command-line arguments; the subcommand prints its usage line.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Something outside the library failed (a file, a child process).
class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A library call that failed, with what the library says about it. The
// message is looked up under the name the function logs with, which is not
// always its own (the trigger level logs as "TQX5903_WriteDeviceDA").
struct LibraryFailure {
    std::string function;   // the exported function that was called
    std::string message;    // its newest logged message, as UTF-8 text
    std::uint32_t lastError = 0;
    // What happened in the user's terms ("no card 7: cards 0 and 1 are
    // present"), said before the library's text when not empty.
    std::string headline;
    // What the user can do about it, on lines of its own (may be empty).
    std::string hint;

    // Reads the last-error value and the logged message on the calling
    // thread; call it right after the failing call, before any other.
    static LibraryFailure capture(std::string_view function, std::string_view loggedAs = {});

    // "TQX5903_CreateDevice failed: Sorry, ... (last error 1)", then the hint;
    // with a headline, the headline first and the library's text after it as
    // the detail ("(the library: ...)").
    std::string describe() const;
};

// Thrown by the subcommands to end with a reported library failure.
class LibraryError : public std::runtime_error {
public:
    explicit LibraryError(LibraryFailure failure);
    const LibraryFailure& failure() const noexcept { return failure_; }

private:
    LibraryFailure failure_;
};

// Throws a LibraryError for `function` unless `result` is nonzero.
void require(std::int32_t result, std::string_view function, std::string_view loggedAs = {});

// Runs a subcommand body and turns what it throws into a message on standard
// error and an exit status: usage errors print `usage` as well. --help
// prints `usage` on standard output instead of running the body.
int runCommand(ArgList& args, std::string_view usage, const std::function<int()>& body);

}  // namespace tqx::tool
