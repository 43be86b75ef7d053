// Included last by the tests of the LoadedDll fixture: from here on, a call
// such as TQX5903_CreateDevice(0) goes through GetProcAddress to the export
// of that name in the DLL the running test loaded, with the type (and, on
// 32-bit, the __stdcall) that TQX5903.h declares.
#pragma once

#include "TQX5903.h"
#include "tests/windows/loaded_dll.h"

#define TQX_EXPORTED(name)                                \
    (reinterpret_cast<decltype(&::name)>(reinterpret_cast<void*>( \
        GetProcAddress(::tqx::testing::LoadedDll::current(), #name))))
#include "tqx_exported_calls.h"
