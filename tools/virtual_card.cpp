#include "tools/virtual_card.h"

#include <filesystem>
#include <system_error>

#include "tools/errors.h"
#include "tools/host.h"
#include "tools/process.h"

namespace tqx::tool {
namespace {

// How long the server may take to print its "ready" line.
constexpr int kStartTimeoutMs = 10000;

std::string makePrivateDirectory() {
    std::string reason;
    std::string directory = host::makePrivateDirectory("sim", reason);
    if (directory.empty())
        throw ToolError(std::string("cannot create a directory for the virtual card: ").append(reason));
    return directory;
}

}  // namespace

VirtualCard::VirtualCard(int firstPhysicalId, int count) : directory_(makePrivateDirectory()) {
    try {
        host::useCardPlace(directory_);
        ChildOptions options;
        // The server's own error log lands in the private directory, not in
        // the user's current directory, and Ctrl-C on the terminal is for the
        // tool alone: the tool stops the card when it has finished with it.
        options.workingDirectory = directory_;
        options.captureStdout = true;
        options.ownProcessGroup = true;
        options.endWithParent = true;
        std::vector<std::string> command{host::ownExecutable(), "sim"};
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
    server_.reset();  // asked to end: the server removes its cards and ends
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

}  // namespace tqx::tool
