# Makes one HTML document of the scope's page (its style and script put in
# place of the /*STYLE*/ and /*SCRIPT*/ markers) and writes it as a C++ byte
# array, so that the tool serves it from memory and needs no files beside it.
# Usage: cmake -DPAGE_DIR=dir -DOUTPUT=file.cpp -P embed_page.cmake
file(READ ${PAGE_DIR}/index.html html)
file(READ ${PAGE_DIR}/scope.css css)
file(READ ${PAGE_DIR}/scope.js js)
string(REPLACE "/*STYLE*/" "${css}" html "${html}")
string(REPLACE "/*SCRIPT*/" "${js}" html "${html}")
file(WRITE ${OUTPUT}.html "${html}")
file(READ ${OUTPUT}.html hex HEX)
string(LENGTH "${hex}" length)
math(EXPR bytes "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" hex "${hex}")
file(WRITE ${OUTPUT}.tmp "// Made by tools/scope/embed_page.cmake from tools/scope/page/.\n"
  "#include \"tools/scope/scope_page.h\"\n\nnamespace tqx::tool::scope {\nnamespace {\n"
  "const unsigned char kPage[] = {\n${hex}\n};\n}  // namespace\n\n"
  "std::string_view pageHtml() { return {reinterpret_cast<const char*>(kPage), ${bytes}}; }\n\n"
  "}  // namespace tqx::tool::scope\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
