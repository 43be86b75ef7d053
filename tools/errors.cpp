#include "tools/errors.h"

#include <iostream>

#include "TQX5903.h"
#include "tools/arguments.h"
#include "tools/gbk.h"

namespace tqx::tool {
namespace {

// Meanings of the last-error values the library and the virtual card leave.
// Codes 1 and 2 are left out: the library logs them as its own "request
// failed" and "read failed", which the system's meanings would contradict.
std::string_view errorName(std::uint32_t code) {
    switch (code) {
    case 3: return "path not found";
    case 6: return "invalid handle";
    case 31: return "device failure";
    case 5: return "access denied";
    case 8: return "not enough memory";
    case 32: return "file in use";
    case 87: return "invalid parameter";
    case 112: return "disk full";
    case 121: return "timed out";
    case 170: return "in use";
    case 995: return "operation aborted";
    case 998: return "no access";
    case 1167: return "device not connected";
    default: return {};
    }
}

// Room for the longest logged message (58 bytes) with plenty to spare.
constexpr std::size_t kMessageRoom = 512;

}  // namespace

LibraryFailure LibraryFailure::capture(std::string_view function, std::string_view loggedAs) {
    const std::string name(loggedAs.empty() ? function : loggedAs);
    std::string buffer(name.size() + kMessageRoom, '\0');
    LibraryFailure failure;
    failure.function = std::string(function);
    failure.lastError = TQX5903_GetLastErrorEx(name.c_str(), buffer.data());
    std::string text(buffer.c_str());
    // The lookup appends "[name]"; the report names the function already.
    const std::string suffix = "[" + name + "]";
    if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
        text.erase(text.size() - suffix.size());
    failure.message = gbkToUtf8(text);
    return failure;
}

// Each line of `text` broken at blanks into lines of at most `width`
// columns (a longer word stays whole), for an 80-column terminal.
static std::string wrapped(const std::string& text, std::size_t width) {
    std::string out;
    std::size_t lineStart = 0;
    while (lineStart <= text.size()) {
        std::size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = text.size();
        std::string line;
        std::size_t columns = 0;
        std::size_t start = lineStart;
        while (start <= lineEnd) {
            std::size_t end = text.find(' ', start);
            if (end == std::string::npos || end > lineEnd) end = lineEnd;
            const std::string word = text.substr(start, end - start);
            std::size_t wordColumns = 0;
            for (const unsigned char c : word) wordColumns += (c & 0xC0) != 0x80;
            if (!line.empty() && columns + 1 + wordColumns > width) {
                out += line + "\n";
                line.clear();
                columns = 0;
            }
            if (!line.empty()) ++columns;
            line += (line.empty() ? "" : " ") + word;
            columns += wordColumns;
            start = end + 1;
        }
        out += line;
        if (lineEnd < text.size()) out += "\n";
        lineStart = lineEnd + 1;
    }
    return out;
}

std::string LibraryFailure::describe() const {
    std::string text = function + " failed: " + message + " (last error " + std::to_string(lastError);
    const auto name = errorName(lastError);
    if (!name.empty()) text += ": " + std::string(name);
    text += ")";
    if (!headline.empty()) text = headline + "\n(the library: " + text + ")";
    if (!hint.empty()) text += "\n" + hint;
    return text;
}

LibraryError::LibraryError(LibraryFailure failure)
    : std::runtime_error(failure.describe()), failure_(std::move(failure)) {}

void require(std::int32_t result, std::string_view function, std::string_view loggedAs) {
    if (result == 0) throw LibraryError(LibraryFailure::capture(function, loggedAs));
}

int runCommand(ArgList& args, std::string_view usage, const std::function<int()>& body) {
    const std::string prefix = "tqx5903 " + args.command() + ": ";
    try {
        if (args.flag("help")) {
            std::cout << "usage: " << usage << "\n";
            return kExitOk;
        }
        return body();
    } catch (const UsageError& error) {
        // The synopsis: the usage up to its first line of details, which is
        // indented by two blanks (continued synopsis lines by more).
        auto details = usage.find("\n  ");
        while (details != std::string_view::npos && details + 3 < usage.size() && usage[details + 3] == ' ')
            details = usage.find("\n  ", details + 1);
        std::cerr << wrapped(prefix + error.what(), 80) << "\nusage: " << usage.substr(0, details) << "\n";
        if (details != std::string_view::npos)
            std::cerr << "(tqx5903 " << args.command() << " --help tells more)\n";
        return kExitUsage;
    } catch (const LibraryError& error) {
        std::cerr << wrapped(prefix + error.failure().describe(), 80) << "\n";
        return kExitFailure;
    } catch (const std::exception& error) {
        std::cerr << prefix << error.what() << "\n";
        return kExitFailure;
    }
}

}  // namespace tqx::tool
