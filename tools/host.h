// What the tool needs of its operating system, in one place: loading the
// card library, its own file, private directories, the terminal, Ctrl-C,
// temporary result files and the hints about cards it cannot reach. The
// build picks tools/linux/host.cpp or tools/windows/host.cpp; child
// processes are in launch/child_process.h.
//
// Thread safety: every function may be called from any thread, except
// where a comment says otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tqx::tool::host {

// ---- The card library -----------------------------------------------------
// The file name of the library ("libTQX5903.so.1", "TQX5903.dll").
std::string libraryFileName();
// Loads it: the one beside the program, then the installed tree's, then
// wherever the loader finds it. Null, with the reason in `error`, on failure.
void* openLibrary(std::string& error);
// The address of the library's function `name`; null with the reason.
void* libraryFunction(void* library, const char* name, std::string& error);
// Unloads the library, which writes its error log then.
void closeLibrary(void* library) noexcept;

// ---- Files and directories --------------------------------------------------
// The characters that end a directory in a path.
std::string_view pathSeparators();
// The full path of this program. Throws a ToolError when it is unknown.
std::string ownExecutable();
// A new directory that only this user may enter, named after `name`, in the
// temporary directory. Its path, or "" with the reason in `reason`.
std::string makePrivateDirectory(const std::string& name, std::string& reason);
// Points this process's library at the cards of `directory` (a private
// directory), so that it finds only the cards served there. Throws a
// ToolError.
void useCardPlace(const std::string& directory);
// Whether an executable called `name` is on the PATH, and how a user of
// this system gets gnuplot there.
bool onPath(const std::string& name);
std::string_view gnuplotInstallHint();

// A new empty file in `directory`, hidden where that takes only a name (a
// leading dot on POSIX), named after `baseName`, with the mode a newly created file normally
// gets. Its path, or "" with the reason in `reason`.
std::string createTemporaryFile(const std::string& directory, const std::string& baseName, std::string& reason);
// Moves `from` onto `to`, replacing what `to` held. False with the reason.
bool replaceFile(const std::string& from, const std::string& to, std::string& reason);
// Removes a file; safe in the interrupt handler.
void removeFile(const char* path) noexcept;

// ---- The terminal -----------------------------------------------------------
// Whether standard error is a terminal that draws the progress line.
bool standardErrorIsTerminal();
// The width of the terminal on standard error; 80 when unknown.
int terminalColumns();
// While watching, resizedSinceLastAsked() tells a resize since its last
// call; where the system does not report resizes it stays false and the
// width is asked at each redraw. Call from the main thread.
void watchResizes(bool on);
bool resizedSinceLastAsked() noexcept;

// ---- Ctrl-C -----------------------------------------------------------------
// Calls `handler` on each Ctrl-C (and, on POSIX, SIGTERM, SIGHUP and
// SIGPIPE: a closed terminal or a reader that went away ends a run as a
// stop does); when it returns false, the interrupt ends the process as it
// would without a handler. The handler may run in a signal handler: it
// keeps to lock-free atomics, removeFile() and removeAbandonedCard(). Call
// from the main thread.
using InterruptHandler = bool (*)() noexcept;
void catchInterrupts(InterruptHandler handler);
void restoreInterrupts();

// What the first interrupt was, for the summary ("Ctrl-C", "SIGTERM",
// "SIGHUP", "SIGPIPE"; "" when none came), and the exit status that says
// it (128 + the signal number on POSIX, 130 for Ctrl-C everywhere).
const char* interruptName() noexcept;
int interruptExitStatus() noexcept;

// The virtual card's server and directory of --simulate, for an interrupt
// that ends the tool at once: removeAbandonedCard() ends the server and
// removes the directory, and is safe in the interrupt handler. One card at
// a time; forgetAbandonedCard() when it is stopped the normal way.
void noteAbandonedCard(std::intptr_t serverProcess, const std::string& directory);
void forgetAbandonedCard() noexcept;
void removeAbandonedCard() noexcept;

// Threads started while one of these lives never receive the interrupts
// (they reach the main thread, so that no read waiting in the driver is cut
// short). Create on the thread that starts them.
class InterruptsBlocked {
public:
    InterruptsBlocked();
    ~InterruptsBlocked();
    InterruptsBlocked(const InterruptsBlocked&) = delete;
    InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

private:
    alignas(8) unsigned char saved_[256];
};

// ---- Hints --------------------------------------------------------------------
// Why the place where virtual cards are served cannot be used; "" when it can.
std::string cardPlaceProblem();
// The device nodes of USB cards present that this user may not open.
std::vector<std::string> cardNodesWithoutAccess();
// Where the settings command's records are stored, for its messages.
std::string settingsStoreDescription();
// GBK text as UTF-8; the text unchanged where it cannot be converted.
std::string gbkToUtf8(std::string_view text);

}  // namespace tqx::tool::host
