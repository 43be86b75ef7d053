// tqx5903: the command-line tool of the TQX5903 library. One program, one
// subcommand per job; `tqx5903 help` lists them.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "sim/sim_command.h"
#include "tools/commands.h"
#include "tools/library.h"

namespace {

struct Subcommand {
    std::string_view name;
    int (*run)(int argc, char** argv);
    std::string_view summary;
};

constexpr Subcommand kSubcommands[] = {
    {"list", tqx::tool::runList, "list the cards found"},
    {"acquire", tqx::tool::runAcquire, "acquire analog inputs into a CSV or binary file, with a plot"},
    {"ao", tqx::tool::runAo, "ao CH CODE: set an analog output"},
    {"do", tqx::tool::runDo, "do BITS: set the digital outputs"},
    {"di", tqx::tool::runDi, "di: read the digital inputs"},
    {"counter", tqx::tool::runCounter, "counter set IDX VALUE | counter get [IDX]"},
    {"trig", tqx::tool::runTrig, "trig MV: set the analog trigger level"},
    {"settings", tqx::tool::runSettings, "settings show|save|load|reset: a card's stored parameters"},
    {"scope", tqx::tool::runScope, "the card live in a browser: traces and a panel for every output"},
    {"sim", tqx::sim::runSim, "serve virtual cards until Ctrl-C"},
};

void printUsage(std::FILE* to) {
    std::fputs("usage: tqx5903 COMMAND [ARGS...]   (tqx5903 COMMAND --help for its options)\n"
               "       tqx5903 --version\n\ncommands:\n", to);
    for (const auto& s : kSubcommands)
        std::fprintf(to, "  %-9.*s %.*s\n", static_cast<int>(s.name.size()), s.name.data(),
                     static_cast<int>(s.summary.size()), s.summary.data());
    std::fputs("\nThe card commands take --card L or --phys P, and --simulate to run on a private\n"
               "virtual card started for the command. Try: tqx5903 acquire --simulate --channels 8-11\n"
               "--rate 80000 --out sines.csv --plot sines.png\n",
               to);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        printUsage(stderr);
        return 2;
    }
    const std::string_view command = argv[1];
    if (command == "help" || command == "--help" || command == "-h") {
        printUsage(stdout);
        return 0;
    }
    // The version of this release of the library and the tool (one number
    // for both); it is not the fixed version TQX5903_GetDevVersion reports.
    if (command == "--version" || command == "version") {
        std::printf("tqx5903 %s (%s)\n", TQX_VERSION, tqx::tool::libraryFileName().c_str());
        return 0;
    }
    for (const auto& s : kSubcommands)
        if (s.name == command) return s.run(argc - 1, argv + 1);
    std::fprintf(stderr, "tqx5903: unknown command '%s'\n", argv[1]);
    printUsage(stderr);
    return 2;
}
