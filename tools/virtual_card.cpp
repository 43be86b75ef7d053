#include "tools/virtual_card.h"

#include <filesystem>
#include <system_error>

#include "launch/sim_server.h"
#include "tools/errors.h"
#include "tools/host.h"

namespace tqx::tool {
namespace {

// How long the server may take to print its "ready" line.
constexpr int kStartTimeoutMs = 10000;
// How long it may take to remove its cards and end when asked to.
constexpr int kStopGraceMs = 3000;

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
        launch::SimServerOptions options;
        options.tool = host::ownExecutable();
        // The server's own error log lands in the private directory, not in
        // the user's current directory, and Ctrl-C on the terminal is for the
        // tool alone: the tool stops the card when it has finished with it.
        options.workingDirectory = directory_;
        options.ownProcessGroup = true;
        options.readyTimeoutMs = kStartTimeoutMs;
        for (int card = 0; card < count; ++card) {
            options.args.emplace_back("--card");
            options.args.push_back(std::to_string(firstPhysicalId + card));
        }
        server_ = std::make_unique<launch::SimServer>(options);
        host::noteAbandonedCard(server_->processId(), directory_);
    } catch (...) {
        server_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
        throw;
    }
}

VirtualCard::~VirtualCard() {
    host::forgetAbandonedCard();
    server_->stop(kStopGraceMs);  // asked to end: the server removes its cards and ends
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

}  // namespace tqx::tool
