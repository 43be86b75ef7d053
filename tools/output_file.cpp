#include "tools/output_file.h"

#include <atomic>
#include <filesystem>
#include <system_error>

#include "tools/errors.h"
#include "tools/host.h"

namespace tqx::tool {
namespace {

// The temporary names the signal handler may have to remove: one slot per
// live OutputFile (the tool has at most two at a time).
constexpr int kSlots = 4;
std::atomic<const char*> gUnfinished[kSlots];
static_assert(std::atomic<const char*>::is_always_lock_free, "the signal handler reads these");

std::string directoryOf(const std::string& path) {
    const auto slash = path.find_last_of(host::pathSeparators());
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    const auto slash = path.find_last_of(host::pathSeparators());
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

ToolError cannotWrite(const std::string& path, const std::string& reason) {
    return ToolError(std::string("cannot write ").append(path).append(": ").append(reason));
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
    std::error_code ignored;
    if (std::filesystem::is_directory(path_, ignored)) throw cannotWrite(path_, "Is a directory");
    // Hidden, in the same directory (so that the final rename stays within
    // one file system), and named after the file it becomes.
    std::string reason;
    std::string temporary = host::createTemporaryFile(directoryOf(path_), baseNameOf(path_), reason);
    // The reason is the directory's, but the user named the file.
    if (temporary.empty()) throw cannotWrite(path_, reason);
    temporary_ = std::move(temporary);
    for (int i = 0; i < kSlots; ++i) {
        const char* expected = nullptr;
        if (gUnfinished[i].compare_exchange_strong(expected, temporary_.c_str())) {
            slot_ = i;
            break;
        }
    }
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::commit() {
    if (temporary_.empty()) return;
    if (std::string reason; !host::replaceFile(temporary_, path_, reason)) {
        discard();
        throw cannotWrite(path_, reason);
    }
    if (slot_ >= 0) gUnfinished[slot_].store(nullptr);
    slot_ = -1;
    temporary_.clear();
}

void OutputFile::discard() noexcept {
    if (slot_ >= 0) gUnfinished[slot_].store(nullptr);
    slot_ = -1;
    if (!temporary_.empty()) host::removeFile(temporary_.c_str());
    temporary_.clear();
}

void removeUnfinishedOutputs() noexcept {
    for (auto& slot : gUnfinished)
        if (const char* path = slot.load(); path != nullptr) host::removeFile(path);
}

}  // namespace tqx::tool
