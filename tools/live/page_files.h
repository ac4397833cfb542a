// The live page's own files, built into navsim: the only paths it serves.
#pragma once

#include <span>
#include <string_view>

namespace live {

struct PageFile {
    std::string_view path;  // as requested: "/", "/app.js", ...
    std::string_view type;  // its content type
    std::string_view body;
};

std::span<const PageFile> page_files();

}  // namespace live
