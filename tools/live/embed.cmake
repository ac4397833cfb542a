# Turns the live page's files into a C++ source: cmake -DOUT=F.cpp
# -DFILES="index.html;app.js;style.css" -DDIR=page -P embed.cmake
set(defs "")
set(table "")
set(n 0)
foreach(name IN LISTS FILES)
    file(READ "${DIR}/${name}" hex HEX)
    string(LENGTH "${hex}" len)
    math(EXPR bytes "${len} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
    string(APPEND defs "const unsigned char f${n}[] = {${body}0};\n")
    if(name STREQUAL "index.html")
        set(path "/")
    else()
        set(path "/${name}")
    endif()
    if(name MATCHES "\\.html$")
        set(type "text/html; charset=utf-8")
    elseif(name MATCHES "\\.js$")
        set(type "text/javascript; charset=utf-8")
    elseif(name MATCHES "\\.css$")
        set(type "text/css; charset=utf-8")
    else()
        set(type "application/octet-stream")
    endif()
    string(APPEND table "    {\"${path}\", \"${type}\", {reinterpret_cast<const char *>(f${n}), ${bytes}}},\n")
    math(EXPR n "${n} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Made by tools/live/embed.cmake from tools/live/page; not to be edited.
#include \"page_files.h\"

namespace live {
namespace {
${defs}
const PageFile kFiles[] = {
${table}};
}  // namespace

std::span<const PageFile> page_files() { return kFiles; }

}  // namespace live
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
