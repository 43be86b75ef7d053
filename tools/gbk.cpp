/*
 * Returns pure ASCII text as it is and hands other text to the host system's converter.
 */
#include "tools/gbk.h"

#include <algorithm>

#include "tools/host.h"

namespace tqx::tool {

std::string gbkToUtf8(std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(text);
    return host::gbkToUtf8(text);
}

}  // namespace tqx::tool
