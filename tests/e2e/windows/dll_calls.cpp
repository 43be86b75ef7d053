// tqx_exported (dll_calls.h): TQX5903.dll loaded once, as the program starts,
// and its exports found by name.
#include "dll_calls.h"

#include <cstdio>
#include <cstdlib>

#include "tests/e2e/loaded_library.h"

namespace {

// Kept until the process ends, as a DLL the program was linked with: never
// unloaded while a thread of the library may still run.
const tqx::test::LoadedLibrary& library() {
    static const auto* loaded = [] {
        auto* lib = new tqx::test::LoadedLibrary(TQX_DLL_FILE);
        if (!lib->loaded()) {
            std::fprintf(stderr, "cannot load %s: %s\n", TQX_DLL_FILE, lib->error().c_str());
            std::exit(99);
        }
        return lib;
    }();
    return *loaded;
}

// Loaded as the program starts: its unload at the end then writes the log
// also when nothing was called.
[[maybe_unused]] const bool gLoadedAtStart = (library(), true);

}  // namespace

extern "C" tqx_exported_function tqx_exported(const char* name) {
    void* address = library().symbol(name);
    if (address == nullptr) {
        std::fprintf(stderr, "TQX5903.dll exports no %s\n", name);
        std::exit(99);
    }
    return reinterpret_cast<tqx_exported_function>(address);
}
