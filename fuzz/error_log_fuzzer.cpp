// The error log with arbitrary function names and messages: every lookup
// gives back the newest message of that name byte for byte, the exported
// lookup agrees for zero-terminated names and returns the thread's last
// error (the newest nonzero code) without changing it, the rendered log
// keeps every entry's bytes, and the unload writes exactly those bytes to
// the log file.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "TQX5903.h"
#include "core/core.h"

namespace {
void require(bool condition) {
    if (!condition) std::abort();
}

// The unload writes the log file into the current directory. It is written
// in a directory of this process's own, so that fuzzing jobs side by side
// never write one file; the process returns to its own directory after, for
// the fuzzer's files.
std::string unloadInPrivateDirectory() {
    // Never destroyed: the handler that removes it runs after static destructors.
    static const std::string& directory = *[] {
        auto* made = new std::string("/tmp/tqx-error-log-fuzz-XXXXXX");
        require(mkdtemp(made->data()) != nullptr);
        std::atexit([] {
            unlink((directory + "/" + std::string(tqx::core::kLogFileName)).c_str());
            rmdir(directory.c_str());
        });
        return made;
    }();
    const int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    require(home >= 0 && chdir(directory.c_str()) == 0);
    tqx::core::exitInstance();
    std::ifstream file(std::string(tqx::core::kLogFileName), std::ios::binary);
    require(file.good());
    std::string written(std::istreambuf_iterator<char>(file), {});
    require(fchdir(home) == 0);
    close(home);
    return written;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tqx::core::clearLogForTesting();
    // The thread's value before anything is logged; code 0 leaves it alone.
    std::uint32_t lastError = 0xC0FFEE;
    tqx::platform::setLastError(lastError);
    // The input is a list of entries: [code][name length][message length][name][message]...
    std::vector<std::pair<std::string, std::string>> logged;
    std::size_t pos = 0;
    while (pos + 3 <= size && logged.size() < 300) {
        const auto code = static_cast<std::int8_t>(data[pos]);
        const std::size_t nameLength = data[pos + 1] % 64;
        const std::size_t messageLength = data[pos + 2];
        pos += 3;
        if (pos + nameLength + messageLength > size) break;
        std::string name(reinterpret_cast<const char*>(data + pos), nameLength);
        std::string message(reinterpret_cast<const char*>(data + pos + nameLength), messageLength);
        pos += nameLength + messageLength;
        if (tqx::core::logSize() > tqx::core::kMaxLogEntries) logged.clear();
        tqx::core::logError(code, name, message);
        if (code != 0) lastError = static_cast<std::uint32_t>(std::int32_t{code});
        logged.emplace_back(name, message);
    }
    require(tqx::core::logSize() == logged.size());

    std::vector<char> out(64 + 256 + 8);
    for (std::size_t i = 0; i < logged.size(); ++i) {
        const auto& name = logged[i].first;
        std::string expected = "No error message";
        for (std::size_t j = logged.size(); j-- > 0;)
            if (logged[j].first == name) {
                expected = logged[j].second;
                break;
            }
        expected += "[" + name + "]";
        const std::size_t n = tqx::core::lookupError(name, out.data());
        require(std::string_view(out.data(), n) == expected);
        require(out[n] == '\0');
        if (name.find('\0') == std::string::npos && expected.find('\0') == std::string::npos) {
            require(TQX5903_GetLastErrorEx(name.c_str(), out.data()) == lastError);
            require(std::string(out.data()) == expected);
        }
    }

    const std::string text = tqx::core::renderLog();
    std::size_t at = 0;
    for (const auto& [name, message] : logged) {
        const std::string body = "   [" + name + "] " + message + "  ";
        require(text.compare(at + 23, body.size(), body) == 0);
        const std::size_t end = text.find("(Dec)\r\n", at + 23 + body.size());
        require(end != std::string::npos);
        at = end + 7;
    }
    require(at == text.size());
    require(tqx::platform::lastError() == lastError);

    // The unload writes the rendered log unchanged and empties the log.
    require(unloadInPrivateDirectory() == text);
    require(tqx::core::logSize() == 0);
    return 0;
}
