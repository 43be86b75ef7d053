// LoadedLibrary on Linux: dlopen with every symbol bound at once and kept
// local to the library.
#include "tests/e2e/loaded_library.h"

#include <dlfcn.h>

namespace tqx::test {

namespace {

// dlerror clears the message it returns, so a failure's text is fetched once, straight after the
// failing call; std::string cannot be built from null.
std::string lastDlError() {
    const char* text = ::dlerror();
    return text != nullptr ? text : "";
}

}  // namespace

LoadedLibrary::LoadedLibrary(const std::string& file) {
    handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) error_ = lastDlError();
}

LoadedLibrary::~LoadedLibrary() { unload(); }

bool LoadedLibrary::loaded() const { return handle_ != nullptr; }

void* LoadedLibrary::symbol(const char* name) const {
    if (handle_ == nullptr) return nullptr;
    ::dlerror();
    // The dlerror call before this drops any older message, so the text stored below belongs to
    // this lookup.
    void* address = ::dlsym(handle_, name);
    if (address == nullptr) error_ = lastDlError();
    return address;
}

bool LoadedLibrary::unload() {
    if (handle_ == nullptr) return false;
    const int status = ::dlclose(handle_);
    // Cleared even when dlclose fails, so the destructor's unload() cannot close the same handle
    // twice.
    handle_ = nullptr;
    if (status != 0) error_ = lastDlError();
    return status == 0;
}

std::string LoadedLibrary::error() const { return error_; }

}  // namespace tqx::test
