// Descriptors and threads of this process, as /proc shows them.
#include "tests/e2e/process_resources.h"

#include <filesystem>

namespace tqx::test {

namespace {

std::size_t entriesIn(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

}  // namespace

std::size_t openDescriptors() { return entriesIn("/proc/self/fd"); }
std::size_t runningThreads() { return entriesIn("/proc/self/task"); }

// Futexes: a lock holds nothing of the kernel.
bool locksTakeObjectsWhenFirstContended() { return false; }

}  // namespace tqx::test
