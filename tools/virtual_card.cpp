#include "tools/virtual_card.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "tools/cli.h"
#include "tools/process.h"

namespace tqx::tool {
namespace {

// How long the server may take to print its "ready" line.
constexpr int kStartTimeoutMs = 10000;

std::string ownExecutable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw ToolError("cannot find the tqx5903 program itself: " + error.message());
    return path.string();
}

std::string makePrivateDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
    std::string pattern = base + "/tqx5903-sim-XXXXXX";
    // mkdtemp creates the directory with mode 0700, as the library requires.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw ToolError("cannot create a directory for the virtual card in " + base + ": " +
                        std::strerror(errno));
    return pattern;
}

}  // namespace

VirtualCard::VirtualCard(int firstPhysicalId, int count) : directory_(makePrivateDirectory()) {
    try {
        if (::setenv("XDG_RUNTIME_DIR", directory_.c_str(), 1) != 0)
            throw ToolError(std::string("cannot set XDG_RUNTIME_DIR: ") + std::strerror(errno));
        ChildOptions options;
        // The server's own error log lands in the private directory, not in
        // the user's current directory, and Ctrl-C on the terminal is for the
        // tool alone: the tool stops the card when it has finished with it.
        options.workingDirectory = directory_;
        options.captureStdout = true;
        options.ownProcessGroup = true;
        options.endWithParent = true;
        std::vector<std::string> command{ownExecutable(), "sim"};
        for (int card = 0; card < count; ++card) {
            command.emplace_back("--card");
            command.push_back(std::to_string(firstPhysicalId + card));
        }
        server_ = std::make_unique<ChildProcess>(command, options);
        std::string line;
        while (server_->readLine(line, kStartTimeoutMs)) {
            if (line == "ready") return;
        }
        throw ToolError("the virtual card did not start");
    } catch (...) {
        server_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
        throw;
    }
}

VirtualCard::~VirtualCard() {
    server_.reset();  // SIGTERM: the server removes its sockets and ends
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

}  // namespace tqx::tool
