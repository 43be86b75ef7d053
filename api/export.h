// How an exported function is written: TQX_EXPORT on the definition, and the
// body run through guarded() so that no exception ever crosses the library
// boundary (an out-of-memory inside becomes the function's failure value).
#pragma once

#include "TQX5903.h"

#define TQX_EXPORT extern "C" __attribute__((visibility("default")))

namespace tqx::api {

template <class Result, class Body>
Result guarded(Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

}  // namespace tqx::api
