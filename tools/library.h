// The tool loads the card library only when a command first needs it.
//
// The library writes its error log, TQX5903Err.log in the current
// directory, when it is unloaded, replacing what an earlier run left there.
// A run that never calls it (--help, --version, a usage error, an output
// file that cannot be written) must leave that file alone, so the tool is
// not linked with the library: every call of a library function goes
// through tools/library_calls.h, which the build includes into each source
// of the commands, to the function of that name in libTQX5903.so.1
// (TQX5903.dll on Windows; tools/host.h), loaded on the first call (the one
// beside the program in the build tree, else the one in the installed tree's
// library directory, else the one the loader finds). The tool's sources call
// the functions of TQX5903.h as any program does.
//
// Thread safety: the first call may come from any thread; loading happens
// once.
#pragma once

#include <string>

namespace tqx::tool {

// Whether some command of this run has loaded the library.
bool libraryLoaded() noexcept;

// At the end of a run that loaded the library: unloads it (which writes its
// error log) and then removes an empty log that this run created, or says
// on standard error where the log of the calls that failed is. Call once,
// from the main thread, after every thread that calls the library ended.
void unloadLibrary() noexcept;

// The file name under which the library is loaded.
std::string libraryFileName();

// The library's function `name`, loading the library first if need be. A
// library or a function that cannot be had ends the program with a message
// and exit status 1, as the loader does for a linked program.
void* libraryFunctionAddress(const char* name);

// The same as a pointer of the declared type `Function`.
template <class Function>
Function libraryFunction(const char* name) {
    return reinterpret_cast<Function>(libraryFunctionAddress(name));
}

}  // namespace tqx::tool
