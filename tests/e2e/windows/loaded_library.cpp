// LoadedLibrary on Windows: LoadLibraryA, GetProcAddress and FreeLibrary. A
// Unix path of the build is opened as its Wine path.
#include "tests/e2e/loaded_library.h"

#include "platform/windows/win32.h"
#include "tests/e2e/windows/wine_path.h"

namespace tqx::test {

namespace {

// Reads the thread's last-error value, so call it right after the failed function, before another
// system call can replace it.
std::string systemError(const char* what) { return std::string(what) + " failed: " + std::to_string(GetLastError()); }

}  // namespace

LoadedLibrary::LoadedLibrary(const std::string& file) {
    handle_ = LoadLibraryA(winePath(file).c_str());
    if (handle_ == nullptr) error_ = systemError("LoadLibraryA");
}

LoadedLibrary::~LoadedLibrary() { unload(); }

bool LoadedLibrary::loaded() const { return handle_ != nullptr; }

// With no library loaded this returns null and leaves error_ alone, so the constructor's load
// failure stays readable; a missing export overwrites it.
void* LoadedLibrary::symbol(const char* name) const {
    if (handle_ == nullptr) return nullptr;
    void* address = reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
    if (address == nullptr) error_ = systemError("GetProcAddress");
    return address;
}

bool LoadedLibrary::unload() {
    if (handle_ == nullptr) return false;
    const bool freed = FreeLibrary(static_cast<HMODULE>(handle_)) != 0;
    // Cleared even when FreeLibrary fails, so a later unload(), such as the destructor's, returns
    // false without freeing twice.
    handle_ = nullptr;
    if (!freed) error_ = systemError("FreeLibrary");
    return freed;
}

// Success doesn't clear the text: it describes the latest failure, not necessarily the latest
// call.
std::string LoadedLibrary::error() const { return error_; }

}  // namespace tqx::test
