// The scope's page, one HTML document with its style and script inside,
// made at build time from tools/scope/page/ (tools/scope/embed_page.cmake).
#pragma once

#include <string_view>

namespace tqx::tool::scope {

std::string_view pageHtml();

}  // namespace tqx::tool::scope
