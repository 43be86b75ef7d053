// `tqx5903 sim`: parses the card list, serves the cards, and waits for
// SIGINT or SIGTERM. The two signals are blocked before the server's threads
// start, so every thread inherits the mask and only sigwait here sees them.
#include "sim/sim_command.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "transport/linux/card_socket.h"
#include "sim/card_server.h"
#include "sim/sim_options.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace tqx::sim {

namespace {

// Every connection takes a descriptor: the server may hold as many as the
// system lets it (it still refuses connections beyond that at once).
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int serve(int argc, char** argv) {
    if (wantsUsb(argc, argv)) return runUsbSim(argc, argv);
    ServerOptions options;
    if (const int status = parseSimArguments(argc, argv, options); status >= 0) return status;

    raiseDescriptorLimit();
    // A reader that went away must not end the server through SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    CardServer server(options);
    return serveUntilStopped(server, [&] {
        int signalNumber = 0;
        while (sigwait(&stopSignals, &signalNumber) != 0) {
        }
    });
}

}  // namespace

int runSim(int argc, char** argv) {
    const int status = serve(argc, argv);
    // The server ends its process here, without unloading the card library
    // that the tool is linked with: the server calls none of its functions,
    // and the unload would write an empty error log over the one that the
    // program under test, run in the same directory, has left there.
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();  // which the early end would skip
#endif
    std::_Exit(status);
}

}  // namespace tqx::sim
