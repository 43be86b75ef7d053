// The tqx5903 subcommands that work on cards, one entry function each.
//
// Every entry takes the subcommand's arguments with argv[0] being the
// subcommand's own name ("acquire", "list", ...), prints its results on
// standard output and its errors on standard error, and returns the exit
// status: 0 success, 1 a failed library call or file operation, 2 bad
// arguments (after a usage line), 130 stopped by Ctrl-C. Each accepts
// --simulate, which serves a private virtual card for the command's duration.
//
// Thread safety: call one entry at a time, from the program's main thread,
// before any other library call of the process (--simulate changes where
// the library looks for cards).
#pragma once

namespace tqx::tool {

int runList(int argc, char** argv);      // list the cards found
int runAcquire(int argc, char** argv);   // acquire the analog inputs
int runAo(int argc, char** argv);        // ao CH CODE: set an analog output
int runDo(int argc, char** argv);        // do BITS: set the digital outputs
int runDi(int argc, char** argv);        // di: read the digital inputs
int runCounter(int argc, char** argv);   // counter set IDX VALUE | counter get [IDX]
int runTrig(int argc, char** argv);      // trig MV: set the analog trigger level
int runSettings(int argc, char** argv);  // settings show|save|load|reset
int runScope(int argc, char** argv);     // the card live in a browser (tools/scope/)

}  // namespace tqx::tool
