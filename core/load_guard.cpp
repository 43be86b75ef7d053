// Runs the start step when the library is loaded (program start for a static
// link, dlopen for the shared library on Linux) and the exit step when it is
// unloaded (dlclose or process exit). The Windows DLL runs the two steps from
// its entry point instead (core/windows/dll_main.cpp).
#include "core/core.h"

namespace tqx::core {

namespace {

struct LoadGuard {
    LoadGuard() { initInstance(); }
    ~LoadGuard() { exitInstance(); }
};
LoadGuard gLoadGuard;

}  // namespace

}  // namespace tqx::core
