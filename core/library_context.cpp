// Load and unload of the library: the context, its start and exit steps.
#include "core/library_context.h"

#include <iterator>
#include <new>

#include "core/core.h"
#include "platform/log_file.h"
#include "platform/system.h"

namespace tqx::core {

namespace {

alignas(LibraryContext) unsigned char gContextStorage[sizeof(LibraryContext)];
LibraryContext* gContext = nullptr;

}  // namespace

LibraryContext& context() noexcept {
    // Reached before the guard ran only from another library's static
    // initialiser; build the context on first use then.
    if (gContext == nullptr) gContext = new (gContextStorage) LibraryContext();
    return *gContext;
}

bool initInstance() noexcept {
    try {
        context().vendorKey = std::string(kVendorKey);
    } catch (...) {
        return false;
    }
    return true;
}

void exitInstance(bool processEnding) noexcept {
    try {
        const std::string path(kLogFileName);
        platform::clearReadOnlyAndHidden(path);
        if (processEnding) {
            // Static, so that nothing is allocated for it.
            static std::string_view pieces[(kMaxLogEntries + 1) * ErrorLog::kPiecesPerEntry];
            const std::size_t n = context().log.piecesUnlocked(pieces, std::size(pieces));
            platform::writeWholeFilePieces(path, pieces, n);
        } else {
            platform::writeWholeFile(path, renderLog());
        }
    } catch (...) {
        // The unload completes even when the log cannot be written.
    }
    if (!processEnding) context().log.clear();
}

std::string vendorKey() { return context().vendorKey; }

std::string applicationKey() { return applicationKeyFromPath(platform::libraryFilePath()); }

std::string applicationKeyFromPath(std::string_view path) {
    const auto slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.size() > 3 && name.substr(0, 3) == "lib") name.remove_prefix(3);
    const auto dot = name.find('.');
    if (dot != std::string_view::npos) name = name.substr(0, dot);
    return std::string(name);
}

}  // namespace tqx::core
