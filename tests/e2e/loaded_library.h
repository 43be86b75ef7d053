// The library as a user's program loads it at run time: by its file, its
// exported functions found by name. One implementation per platform
// (tests/e2e/linux: dlopen; tests/e2e/windows: LoadLibraryA, a Unix path
// given as the Wine path Z:\...), picked by the build.
//
//   tqx::test::LoadedLibrary lib(TQX_LIBRARY_FILE);
//   ASSERT_TRUE(lib.loaded()) << lib.error();
//   auto create = reinterpret_cast<decltype(&TQX5903_CreateDevice)>(lib.symbol("TQX5903_CreateDevice"));
//   ...
//   ASSERT_TRUE(lib.unload()) << lib.error();   // the library's unload steps run here
//
// Thread safety: one thread loads and unloads; symbol() may be called from
// any thread while the library is loaded.
#pragma once

#include <string>

namespace tqx::test {

class LoadedLibrary {
public:
    // Loads `file` (a path; on Windows a Unix path of the build is turned
    // into its Wine path). loaded() tells whether that worked.
    explicit LoadedLibrary(const std::string& file);
    // Unloads the library if it is still loaded.
    ~LoadedLibrary();
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    bool loaded() const;
    // The address of the exported symbol `name`, or null (also when not
    // loaded).
    void* symbol(const char* name) const;
    // Unloads the library; false when it was not loaded or the system
    // refused. After it, loaded() is false.
    bool unload();
    // Why the last load, lookup or unload failed ("" when none did).
    std::string error() const;

private:
    void* handle_ = nullptr;
    mutable std::string error_;
};

}  // namespace tqx::test
