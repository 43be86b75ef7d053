// The Windows name of a file of the build: the test programs know the
// build's files by their Unix paths, which Wine serves on drive Z:.
#pragma once

#include <string>

namespace tqx::test {

// "/a/b" -> "Z:\a\b"; a path that is not a Unix one is given back as it is.
inline std::string winePath(std::string path) {
    if (path.empty() || path.front() != '/') return path;
    for (char& c : path)
        if (c == '/') c = '\\';
    return "Z:" + path;
}

}  // namespace tqx::test
