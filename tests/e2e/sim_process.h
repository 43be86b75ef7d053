// A `tqx5903 sim` server as a process of its own, in a private card place,
// for tests and benchmarks that drive the real library against virtual
// cards. The build picks the platform's implementation from its include
// path: tests/e2e/linux (a child process, cards on sockets in a private
// XDG_RUNTIME_DIR) or tests/e2e/windows (tqx5903.exe sim, cards on named
// pipes of a private LOCALAPPDATA). What both offer:
//
//   tqx::test::SimProcess sim({"--card", "5", "--card", "3"});
//   ASSERT_TRUE(sim.ready()) << sim.error();
//   sim.useInThisProcess();          // the library now finds exactly these cards
//   ... TQX5903_CreateDevice(0) ...
//   EXPECT_EQ(sim.stop(), 0);        // the server ends cleanly: its exit status
//
//   SimProcess(args[, tool])         starts the server, waits for its "ready"
//   SimProcess(DirectoriesOnly{})    only the private place, no server
//   ready(), error()                 whether it started, and why not
//   running(), stop(), stderrText()  the server's life and standard error
//   root()                           the private directory (the server's
//                                    working directory)
//   runtimeDir()                     where the library finds the cards
//   configDir(), homeDir()           the per-user directories (Linux:
//                                    XDG_CONFIG_HOME, HOME; Windows: APPDATA,
//                                    USERPROFILE)
//   useInThisProcess()               this process uses the private place,
//                                    and root() as its working directory
//   useCardsInThisProcess()          this process finds these cards, the
//                                    rest of its environment kept
//
// Linux alone also has pid(), kill(), cardDir() and environment().
// The destructor stops the server and removes the directory. One thread
// makes, uses and destroys a SimProcess; several never share a directory,
// so tests using them may run in parallel.
#pragma once

#include "platform_sim_process.h"
