// tqx5903 scope where the tool is built without its web server: the server
// library (civetweb) comes from Debian's libcivetweb-dev, which is built for
// Linux only.
#include <cstdio>

#include "tools/commands.h"

namespace tqx::tool {

int runScope(int, char**) {
    std::fputs("tqx5903 scope: this build has no web server (the scope is built on Linux only)\n", stderr);
    return 1;
}

}  // namespace tqx::tool
