// Plumbing shared by the tool's subcommands, for a subcommand to include at
// once: reading the command line, reporting a failed library call the way a
// user wants to read it, and opening the card the user names (on a private
// virtual card with --simulate).
#pragma once

#include "TQX5903.h"
#include "tools/arguments.h"
#include "tools/card_choice.h"
#include "tools/card_session.h"
#include "tools/errors.h"
#include "tools/gbk.h"
#include "tools/simulation.h"
