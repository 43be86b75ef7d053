// The error log with arbitrary function names and messages: every lookup
// gives back the newest message of that name byte for byte, the exported
// lookup agrees for zero-terminated names and returns the thread's last
// error (the newest nonzero code) without changing it, the rendered log
// keeps every entry's bytes, and the unload writes exactly those bytes to
// the log file in the current directory.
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
        if (tqx::core::logSize() > tqx::core::MAX_LOG_ENTRIES) logged.clear();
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
    tqx::core::exitInstance();
    std::ifstream file(std::string(tqx::core::kLogFileName), std::ios::binary);
    require(file.good());
    require(std::string(std::istreambuf_iterator<char>(file), {}) == text);
    require(tqx::core::logSize() == 0);
    return 0;
}
