#include "tools/library.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "tools/host.h"

namespace tqx::tool {
namespace {

void* gLibrary = nullptr;
std::once_flag gLoadOnce;

constexpr const char* kErrorLogName = "TQX5903Err.log";
// Whether the current directory held an error log when the library was
// loaded; the library writes the log at unload, always.
bool gLogExisted = false;

// A program that cannot load its library cannot do what it was asked, and
// the calls have no failure value to give that every caller would
// understand: say why and end, as the loader does for a linked program.
[[noreturn]] void cannotLoad(const char* what, const char* detail) {
    std::fprintf(stderr,
                 "tqx5903: cannot %s: %s\n"
                 "(install the library with the tool, and run 'sudo ldconfig' after installing into a\n"
                 "system directory; see docs/install.md; 'tqx5903 doctor' checks the rest)\n",
                 what, detail != nullptr ? detail : "unknown reason");
    std::fflush(nullptr);
    std::_Exit(1);
}

void* library() {
    std::call_once(gLoadOnce, [] {
        std::string error;
        std::error_code ignored;
        gLogExisted = std::filesystem::exists(kErrorLogName, ignored);
        gLibrary = host::openLibrary(error);
        if (gLibrary == nullptr) cannotLoad("load the TQX5903 library", error.c_str());
    });
    return gLibrary;
}

}  // namespace

bool libraryLoaded() noexcept { return gLibrary != nullptr; }

void unloadLibrary() noexcept {
    if (gLibrary == nullptr) return;
    std::fflush(nullptr);
    host::closeLibrary(gLibrary);
    gLibrary = nullptr;
    std::error_code error;
    const auto size = std::filesystem::file_size(kErrorLogName, error);
    if (error) return;
    if (size == 0) {
        if (!gLogExisted) std::filesystem::remove(kErrorLogName, error);
        return;
    }
    const auto where = std::filesystem::absolute(kErrorLogName, error);
    std::fprintf(stderr, "tqx5903: the library logged the calls that failed in\n  %s\n",
                 error ? kErrorLogName : where.string().c_str());
}

std::string libraryFileName() { return host::libraryFileName(); }

void* libraryFunctionAddress(const char* name) {
    std::string error;
    void* address = host::libraryFunction(library(), name, error);
    if (address == nullptr) cannotLoad("find a function in the TQX5903 library", error.c_str());
    return address;
}

}  // namespace tqx::tool
