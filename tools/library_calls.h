// Force-included into every source of the tool's commands: after it, a call
// such as TQX5903_CreateDevice(0) goes to the library's own function of that
// name, found in the library that the first such call loads (tools/library.h),
// with the type (and, on 32-bit Windows, the __stdcall) that TQX5903.h
// declares. Each call site looks its function up once.
#pragma once

#include "TQX5903.h"
#include "tools/library.h"

#define TQX_EXPORTED(name)                                                                 \
    ([]() {                                                                                \
        static const auto tqxExported_ = ::tqx::tool::libraryFunction<decltype(&::name)>(#name); \
        return tqxExported_;                                                               \
    }())

// #define NAME TQX_EXPORTED(NAME) for every exported function.
#include "tqx_exported_calls.h"
