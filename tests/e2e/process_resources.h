// What this process holds of the system, for tests that compare it before
// and after the library's work: its open descriptors (Linux: the entries of
// /proc/self/fd; Windows: the process's handles, from the system's handle
// table) and its threads. One implementation per platform
// (tests/e2e/linux, tests/e2e/windows), in tqx_e2e_support.
#pragma once

#include <cstddef>

namespace tqx::test {

std::size_t openDescriptors();
std::size_t runningThreads();

// True where a lock takes a kernel object the first time threads contend
// for it and keeps it for the lock's life (Windows: the MinGW thread
// library's mutexes and condition variables), so that a program's first
// contended calls of the library add objects that are no leak.
bool locksTakeObjectsWhenFirstContended();

}  // namespace tqx::test
