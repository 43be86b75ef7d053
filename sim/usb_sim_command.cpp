// `tqx5903 sim --usb ... -- PROGRAM [ARGS...]`: parses the cards, puts the
// process under umockdev's preload library (by running itself again with
// it), and runs PROGRAM with the cards on the emulated USB bus.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sim/usb_sim_command.h"

#include <cerrno>

#include "sim/sim_command.h"

namespace tqx::sim {

namespace {

namespace usb = wire::usb;

constexpr std::size_t kMaxUsbDevices = 32;
constexpr std::string_view kPreloadArgument = "--program-preload=";

constexpr const char* kUsbUsage =
    "usage: tqx5903 sim --usb [--unpaced] [--foreign VID:PID]... --card P[,OPTION]...\n"
    "                         -- PROGRAM [ARGS...]\n";

constexpr const char* kUsbHelp =
    "Runs PROGRAM with the cards as emulated USB devices (and no card sockets) and\n"
    "exits with its status. Card options, besides those of the virtual card\n"
    "(firmware=N, refuse-config, fail-status, fail-interface, unplug-after=MS,\n"
    "replay=FILE, replay-once, replay-at=CH):\n"
    "    ,id=VID:PID       the card reports this vendor and product ID (hexadecimal)\n"
    "    ,replug-after=MS  MS milliseconds after its unplug the card is back, at a\n"
    "                      new address\n"
    "    ,no-access        the program is refused when it opens the card's device\n"
    "                      node\n"
    "  --foreign VID:PID   a device that is not a card on the bus (after the cards)\n"
    "  --unpaced           samples as fast as they are read\n"
    "SIGUSR1 to the emulator (PROGRAM's parent) unplugs the first card on the bus,\n"
    "SIGUSR2 brings back the first unplugged one at a new address.\n";

int usageError(const std::string& what) {
    std::fprintf(stderr, "tqx5903 sim: %s\n%s", what.c_str(), kUsbUsage);
    return 2;
}

bool parseId(std::string_view text, usb::DeviceId& id) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const auto hexPart = [](std::string_view part) { return "0x" + std::string(part); };
    const auto vendor = parseNumber(hexPart(text.substr(0, colon)), 0xFFFF);
    const auto product = parseNumber(hexPart(text.substr(colon + 1)), 0xFFFF);
    if (!vendor || !product) return false;
    id = {static_cast<std::uint16_t>(*vendor), static_cast<std::uint16_t>(*product)};
    return true;
}

// One --card argument: the USB options are taken here, the rest are the
// virtual card's.
std::string parseUsbCard(std::string_view text, UsbCardOptions& usbCard) {
    std::string common;
    std::size_t start = 0;
    bool first = true;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view item = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
        if (!first && item.starts_with("id=")) {
            if (!parseId(item.substr(3), usbCard.id)) return "bad id '" + std::string(item.substr(3)) + "' (VID:PID, hexadecimal)";
        } else if (!first && item.starts_with("replug-after=")) {
            const auto v = parseNumber(item.substr(13), 365ull * 24 * 3600 * 1000);
            if (!v) return "bad replug-after '" + std::string(item.substr(13)) + "' (milliseconds)";
            usbCard.replugAfterMs = static_cast<std::int64_t>(*v);
        } else if (!first && item == "no-access") {
            usbCard.noAccess = true;
        } else {
            if (!first) common += ',';
            common += item;
        }
        first = false;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (std::string problem = parseCard(common, usbCard.card); !problem.empty()) return problem;
    if (usbCard.replugAfterMs >= 0 && usbCard.card.unplugAfterMs < 0) return "replug-after needs unplug-after";
    return {};
}

}  // namespace

bool wantsUsb(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") return false;
        if (arg == "--usb") return true;
    }
    return false;
}

int parseUsbSim(int argc, char** argv, UsbSimRequest& request) {
    UsbBusOptions& options = request.bus;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            for (int k = i + 1; k < argc; ++k) request.program.emplace_back(argv[k]);
            break;
        }
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsbUsage, stdout);
            std::fputs(kUsbHelp, stdout);
            return 0;
        }
        if (arg == "--usb") continue;
        if (arg == "--unpaced") {
            options.paced = false;
            continue;
        }
        if (arg.starts_with(kPreloadArgument)) {
            request.programPreload = std::string(arg.substr(kPreloadArgument.size()));
            request.preloadGiven = true;
            continue;
        }
        std::string_view value;
        const bool card = arg == "--card" || arg.starts_with("--card=");
        const bool foreign = arg == "--foreign" || arg.starts_with("--foreign=");
        if (!card && !foreign) return usageError("unknown argument '" + std::string(arg) + "'");
        if (arg.find('=') != std::string_view::npos) {
            value = arg.substr(arg.find('=') + 1);
        } else {
            if (i + 1 >= argc) return usageError(std::string(arg) + " needs a value");
            value = argv[++i];
        }
        if (card) {
            UsbCardOptions usbCard;
            if (const std::string problem = parseUsbCard(value, usbCard); !problem.empty()) return usageError(problem);
            options.cards.push_back(usbCard);
        } else {
            usb::DeviceId id{};
            if (!parseId(value, id)) return usageError("bad --foreign '" + std::string(value) + "' (VID:PID, hexadecimal)");
            options.foreign.push_back(id);
        }
    }
    if (request.program.empty()) return usageError("no program given after --");
    if (options.cards.size() + options.foreign.size() > kMaxUsbDevices)
        return usageError("at most " + std::to_string(kMaxUsbDevices) + " devices");
    return -1;
}

int runUnderPreload(const std::string& emulator, int argc, char** argv, bool preloadGiven) {
    std::vector<char*> args;
    std::string tool = "tqx5903";
    args.push_back(tool.data());
    args.push_back(argv[0]);
    // The caller's LD_PRELOAD is remembered for the program, once.
    const char* callerPreload = std::getenv("LD_PRELOAD");
    std::string preloadArgument = std::string(kPreloadArgument) + (callerPreload != nullptr ? callerPreload : "");
    if (!preloadGiven) args.push_back(preloadArgument.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    // The emulator itself never takes a sanitizer runtime from LD_PRELOAD
    // (it hangs in glibc's locale lock); a sanitized build of the tool has its
    // runtime linked, and accepts the preload library before it.
    ::setenv("LD_PRELOAD", kUmockdevPreload, 1);
    std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    if (asan.find("verify_asan_link_order") == std::string::npos)
        ::setenv("ASAN_OPTIONS", (asan.empty() ? "" : asan + ":").append("verify_asan_link_order=0").c_str(), 1);
    std::fflush(nullptr);
    ::execv(emulator.c_str(), args.data());
    const int error = errno;
    std::fprintf(stderr, "tqx5903 sim: cannot run the USB emulator %s: %s\n", emulator.c_str(), std::strerror(error));
    if (error == ENOENT) std::fputs("(it is installed with the tool's USB emulation, on Debian the package tqx5903-usb-sim)\n", stderr);
    return 1;
}

std::string ownProgram() {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

int runUsbSim(int argc, char** argv) {
    UsbSimRequest request;
    if (const int status = parseUsbSim(argc, argv, request); status >= 0) return status;
    // The emulator is a program of its own beside this one (a build tree)
    // or where the install puts it relative to the tool.
    const std::string self = ownProgram();
    if (self.empty()) {
        std::perror("tqx5903 sim: /proc/self/exe");
        return 1;
    }
    const std::string dir = self.substr(0, self.rfind('/') + 1);
    std::string emulator = dir + kUsbEmulatorName;
    if (::access(emulator.c_str(), X_OK) != 0) emulator = dir + TQX_USB_EMULATOR_FROM_TOOL;
    return runUnderPreload(emulator, argc, argv, request.preloadGiven);
}

}  // namespace tqx::sim
