// The arguments of `tqx5903 sim`, shared by the card servers of every
// platform:
//
//   tqx5903 sim [--unpaced] --card P[,firmware=N][,refuse-config]
//               [,fail-status][,fail-interface][,unplug-after=MS] ...
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "sim/card_server.h"

namespace tqx::sim {

// Reads argv[1..] into `options`. Returns -1 when the cards are to be
// served; otherwise the exit status, after printing what it says: 0 for
// --help (the usage on standard output), 2 for bad arguments (the problem
// and the usage line on standard error).
int parseSimArguments(int argc, char** argv, ServerOptions& options);

// The pieces of the card list, also for the emulated USB bus: a whole
// unsigned number (decimal or 0x hexadecimal) at most `max`; one --card
// argument "P[,option]...". An empty string on success, else what is wrong.
std::optional<std::uint64_t> parseNumber(std::string_view text, std::uint64_t max);
std::string parseCard(std::string_view cardText, CardOptions& card);

// Starts `server`, says "ready" on standard output to whoever waits for the
// cards, waits with `waitForStop` and stops the server. The exit status: 0,
// or 1 (with the reason on standard error) when the server cannot start.
template <class Server, class Wait>
int serveUntilStopped(Server& server, Wait&& waitForStop) {
    std::string error;
    if (!server.start(error)) {
        std::fprintf(stderr, "tqx5903 sim: %s\n", error.c_str());
        return 1;
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    waitForStop();
    server.stop();
    return 0;
}

}  // namespace tqx::sim
