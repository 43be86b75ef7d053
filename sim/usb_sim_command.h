// `tqx5903 sim --usb`, in two programs: the tool checks the arguments and
// runs the USB emulator, tqx5903-usb-sim, under umockdev's preload library;
// the emulator checks them again and serves the bus (sim/usb_emulator.h).
// Only the emulator is linked with umockdev and glib, so that no other run
// of the tool loads them.
#pragma once

#include <string>
#include <vector>

#include "sim/usb_emulator.h"

namespace tqx::sim {

inline constexpr const char* kUsbEmulatorName = "tqx5903-usb-sim";

struct UsbSimRequest {
    UsbBusOptions bus;
    std::vector<std::string> program;
    std::string programPreload;  // the caller's LD_PRELOAD, for the program
    bool preloadGiven = false;   // programPreload came from the command line
};

// Parses `sim --usb ...` (argv[0] is the subcommand's name). Returns -1 when
// the request is complete, else the exit status, with the usage or the help
// printed.
int parseUsbSim(int argc, char** argv, UsbSimRequest& request);

// Runs `emulator sim ARGS...` under umockdev's preload library, with the
// caller's LD_PRELOAD passed on for the program (unless the arguments carry
// it already). Returns 1 with a message when the emulator cannot be run.
int runUnderPreload(const std::string& emulator, int argc, char** argv, bool preloadGiven);

// The path of this program; empty when unknown.
std::string ownProgram();

}  // namespace tqx::sim
