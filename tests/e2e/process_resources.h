// What this process holds of the system, for tests that compare it before
// and after the library's work: its open descriptors (Linux: the entries of
// /proc/self/fd; Windows: the process's handles but its events and
// semaphores, which the thread library makes for locks on first contention)
// and its threads; and the processor time the calling thread has used. One
// implementation per platform
// (tests/e2e/linux, tests/e2e/windows), in tqx_e2e_support.
#pragma once

#include <cstddef>

namespace tqx::test {

std::size_t openDescriptors();
std::size_t runningThreads();
// User and system time of the calling thread so far, in milliseconds.
double threadCpuMs();

}  // namespace tqx::test
