// Placeholder until the server lands.
#include "sim/card_server.h"
