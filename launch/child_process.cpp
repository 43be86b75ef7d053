// What the platforms' child processes share.
#include "launch/child_process.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace tqx::launch {
namespace {

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool sameName(std::string_view a, std::string_view b, bool ignoreCase) {
    if (!ignoreCase) return a == b;
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& base,
                                           const std::vector<std::string>& overrides, bool ignoreCase) {
    std::vector<std::string> merged;
    for (const auto& entry : base) {
        const bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const std::string& o) {
            return sameName(nameOf(entry), nameOf(o), ignoreCase);
        });
        if (!replaced) merged.push_back(entry);
    }
    merged.insert(merged.end(), overrides.begin(), overrides.end());
    return merged;
}

int ChildProcess::terminate(int graceMs) {
    if (!running() || pid_ == -1) return status_;
    askToEnd();
    if (const auto status = waitFor(graceMs)) return *status;
    return kill();
}

int runProgram(const std::vector<std::string>& argv, const ChildOptions& options) {
    ChildProcess child(argv, options);
    return child.wait();
}

}  // namespace tqx::launch
