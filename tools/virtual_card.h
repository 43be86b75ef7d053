// A private virtual card for the duration of one command (--simulate): the
// tool's own `sim` subcommand, started as a child process in a fresh runtime
// directory that only this process knows, so that the command finds exactly
// this card and none of the user's.
//
// Thread safety: create and destroy it on the main thread, before the first
// library call and after the last one.
#pragma once

#include <memory>
#include <string>

namespace tqx::launch {
class SimServer;
}

namespace tqx::tool {

class VirtualCard {
public:
    // Serves `count` cards with the physical IDs firstPhysicalId, +1, ...
    // at logical IDs 0, 1, ... and waits until they accept connections.
    // Points this process's library at the private directory, so that it
    // finds these cards alone. Throws a ToolError when the card does not
    // come up.
    VirtualCard(int firstPhysicalId, int count);
    // Stops the server and removes the private directory.
    ~VirtualCard();
    VirtualCard(const VirtualCard&) = delete;
    VirtualCard& operator=(const VirtualCard&) = delete;

private:
    std::string directory_;
    std::unique_ptr<launch::SimServer> server_;
};

}  // namespace tqx::tool
