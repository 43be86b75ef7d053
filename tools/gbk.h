#pragma once

#include <string>
#include <string_view>

namespace tqx::tool {

// The library logs GBK text; a terminal wants UTF-8. Bytes that are not
// valid GBK are passed on unchanged.
std::string gbkToUtf8(std::string_view text);

}  // namespace tqx::tool
