// tqx5903-usb-sim: the emulated USB bus of `tqx5903 sim --usb`, which runs
// it as `tqx5903-usb-sim sim --usb ARGS...` under umockdev's preload library.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/usb_sim_command.h"

int main(int argc, char** argv) {
    using namespace tqx::sim;
    if (argc < 2 || std::strcmp(argv[1], "sim") != 0) {
        std::fputs("tqx5903-usb-sim: the USB emulator of 'tqx5903 sim --usb'; run that instead\n", stderr);
        return 2;
    }
    UsbSimRequest request;
    if (const int status = parseUsbSim(argc - 1, argv + 1, request); status >= 0) return status;
    if (!request.preloadGiven) {
        const char* current = std::getenv("LD_PRELOAD");
        if (current == nullptr || std::strstr(current, "libumockdev-preload") == nullptr) {
            const std::string self = ownProgram();
            return runUnderPreload(self.empty() ? argv[0] : self, argc - 1, argv + 1, false);
        }
        request.programPreload = current;  // already under the preload library
    }
    const int status = runOnUsbBus(request.bus, request.program, request.programPreload);
    std::fflush(nullptr);
    std::_Exit(status);
}
