#include "launch/sim_server.h"

namespace tqx::launch {
namespace {

std::vector<std::string> commandOf(const SimServerOptions& options) {
    std::vector<std::string> command{options.tool, "sim"};
    command.insert(command.end(), options.args.begin(), options.args.end());
    return command;
}

ChildOptions childOptions(const SimServerOptions& options) {
    ChildOptions child;
    child.workingDirectory = options.workingDirectory;
    child.captureStdout = true;
    child.ownProcessGroup = options.ownProcessGroup;
    child.endWithParent = true;
    child.stderrFile = options.stderrFile;
    child.environment = options.environment;
    return child;
}

}  // namespace

SimServer::SimServer(const SimServerOptions& options) : child_(commandOf(options), childOptions(options)) {
    std::string line;
    while (child_.readLine(line, options.readyTimeoutMs)) {
        if (line == "ready") return;
    }
    child_.kill();
    throw LaunchError("the virtual card did not start");
}

SimServer::~SimServer() { stop(); }

int SimServer::stop(int graceMs) {
    if (!child_.running()) return -1;
    child_.askToEnd();
    if (const auto status = child_.waitFor(graceMs)) return *status;
    child_.kill();
    return -1;
}

int SimServer::kill() {
    if (!child_.running()) return -1;
    return child_.kill();
}

}  // namespace tqx::launch
