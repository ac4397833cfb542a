#include "elf_image.h"

namespace emu {

std::optional<std::uint32_t> FlashImage::symbol(const std::string &name) const
{
    auto it = symbols.find(name);
    if (it == symbols.end()) return std::nullopt;
    return it->second;
}

FlashImage load_image(const std::filesystem::path &path, std::uint32_t flash_size)
{
    ImageFile file = read_image_file(path, flash_size);
    FlashImage img;
    img.bytes = std::move(file.flash);
    img.entry = file.entry;
    for (ElfSymbol &s : elf_symbols(file)) {
        // Local functions of the same name in two files are two entries here.
        if ((s.info & 0xF) == 2 && s.section != 0) img.functions.push_back({s.name, s.value});  // STT_FUNC, defined
        img.symbols.emplace(std::move(s.name), s.value);
    }
    return img;
}

}  // namespace emu
