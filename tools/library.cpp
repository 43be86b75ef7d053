#include "tools/library.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "tools/host.h"

namespace tqx::tool {
namespace {

void* gLibrary = nullptr;
std::once_flag gLoadOnce;

// A program that cannot load its library cannot do what it was asked, and
// the calls have no failure value to give that every caller would
// understand: say why and end, as the loader does for a linked program.
[[noreturn]] void cannotLoad(const char* what, const char* detail) {
    std::fprintf(stderr,
                 "tqx5903: cannot %s: %s\n"
                 "(install the library with the tool, and run 'sudo ldconfig' after installing into a\n"
                 "system directory; see the README's Installing section)\n",
                 what, detail != nullptr ? detail : "unknown reason");
    std::fflush(nullptr);
    std::_Exit(1);
}

void* library() {
    std::call_once(gLoadOnce, [] {
        std::string error;
        gLibrary = host::openLibrary(error);
        if (gLibrary == nullptr) cannotLoad("load the TQX5903 library", error.c_str());
    });
    return gLibrary;
}

}  // namespace

bool libraryLoaded() noexcept { return gLibrary != nullptr; }

std::string libraryFileName() { return host::libraryFileName(); }

void* libraryFunctionAddress(const char* name) {
    std::string error;
    void* address = host::libraryFunction(library(), name, error);
    if (address == nullptr) cannotLoad("find a function in the TQX5903 library", error.c_str());
    return address;
}

}  // namespace tqx::tool
