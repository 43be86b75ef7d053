// An in-process card that answers every driver request at once and records
// nothing: the benchmarks that need an open handle but measure the library
// alone (the microsecond wait, the settings store) use it, so that no socket
// round trip is counted in their figures.
//
// While a QuietCardScope lives, it is the process's only transport and its
// card is open; the platform's transports come back when it ends. For the
// main thread, between benchmarks.
#pragma once

#include <memory>

#include "TQX5903.h"

namespace tqx::bench {

class QuietCardScope {
public:
    QuietCardScope();
    ~QuietCardScope();
    QuietCardScope(const QuietCardScope&) = delete;
    QuietCardScope& operator=(const QuietCardScope&) = delete;

    // The open card, or null when it could not be opened.
    TQX5903_HANDLE handle = nullptr;

private:
    struct Transport;
    std::unique_ptr<Transport> transport_;
};

}  // namespace tqx::bench
