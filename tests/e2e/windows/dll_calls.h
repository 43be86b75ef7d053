/* Programs of the Windows build that are written against TQX5903.h as a
 * linked library reach every exported function through TQX5903.dll loaded at
 * run time (LoadLibrary, then GetProcAddress for each name), as a Windows
 * program that loads the DLL does. Force-included into such a program (C or
 * C++): after it, a call such as TQX5903_CreateDevice(0) goes through the
 * export of that name, with the type (and, on 32-bit, the __stdcall) that
 * TQX5903.h declares. */
#ifndef TQX_TESTS_E2E_WINDOWS_DLL_CALLS_H
#define TQX_TESTS_E2E_WINDOWS_DLL_CALLS_H

#include "TQX5903.h"

#ifdef __cplusplus
extern "C" {
#endif
/* The export `name` of TQX5903.dll, loaded as the program starts (from
 * TQX_DLL_FILE, the build's path of it, with tqx::test::LoadedLibrary) and
 * kept until the process ends. A
 * DLL or an export that cannot be had ends the program with a message and
 * exit code 99. Safe to call from several threads. */
typedef void (*tqx_exported_function)(void);
tqx_exported_function tqx_exported(const char *name);
#ifdef __cplusplus
}
#define TQX_EXPORTED(name) (reinterpret_cast<decltype(&::name)>(tqx_exported(#name)))
#else
#define TQX_EXPORTED(name) ((__typeof__(&name))tqx_exported(#name))
#endif

/* Generated from api/exports.txt: #define NAME TQX_EXPORTED(NAME) for each. */
#include "tqx_exported_calls.h"

#endif
