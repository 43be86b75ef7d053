// Counting heap allocations made on the calling thread.
//
// The benchmark program replaces the global operator new and, at link time,
// routes every call to malloc, calloc and realloc made by its own code and by
// the statically linked library through counting hooks. Each allocation adds
// one to a counter of the thread that made it, so a benchmark can see what
// one call allocates without counting the other threads of the process.
#pragma once

#include <cstdint>

namespace tqx::bench {

// Allocations made so far by the calling thread.
std::uint64_t allocationsOnThisThread() noexcept;

}  // namespace tqx::bench
