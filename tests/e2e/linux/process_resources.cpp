// Descriptors and threads of this process, as /proc shows them.
#include "tests/e2e/process_resources.h"

#include <time.h>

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

double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace tqx::test
