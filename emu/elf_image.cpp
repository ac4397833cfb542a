#include "elf_image.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace emu {

namespace {

template <class T> T get(const std::vector<std::uint8_t> &f, std::size_t off)
{
    if (off + sizeof(T) > f.size()) throw std::runtime_error("truncated ELF file");
    T v;
    std::memcpy(&v, f.data() + off, sizeof v);  // ELF32 little endian, as the host
    return v;
}

}  // namespace

std::optional<std::uint32_t> FlashImage::symbol(const std::string &name) const
{
    auto it = symbols.find(name);
    if (it == symbols.end()) return std::nullopt;
    return it->second;
}

FlashImage load_image(const std::filesystem::path &path, std::uint32_t flash_size)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read image " + path.string());
    std::vector<std::uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    FlashImage img;
    bool elf = f.size() >= 52 && std::memcmp(f.data(), "\x7F" "ELF", 4) == 0;
    if (!elf) {
        if (f.size() > flash_size) throw std::runtime_error(path.string() + " is larger than the flash");
        img.bytes = std::move(f);
        return img;
    }
    if (f[4] != 1 || f[5] != 1 || get<std::uint16_t>(f, 18) != 40) {
        throw std::runtime_error(path.string() + " is not a 32-bit little-endian ARM ELF file");
    }
    auto phoff = get<std::uint32_t>(f, 28), shoff = get<std::uint32_t>(f, 32);
    auto phentsize = get<std::uint16_t>(f, 42), phnum = get<std::uint16_t>(f, 44);
    auto shentsize = get<std::uint16_t>(f, 46), shnum = get<std::uint16_t>(f, 48);

    for (unsigned i = 0; i < phnum; ++i) {
        std::size_t ph = phoff + std::size_t{i} * phentsize;
        if (get<std::uint32_t>(f, ph) != 1) continue;  // PT_LOAD only
        auto offset = get<std::uint32_t>(f, ph + 4), paddr = get<std::uint32_t>(f, ph + 12);
        auto filesz = get<std::uint32_t>(f, ph + 16);
        if (filesz == 0) continue;
        if (std::uint64_t{paddr} + filesz > flash_size) {
            throw std::runtime_error(path.string() + ": a segment loads outside the flash");
        }
        if (std::size_t{offset} + filesz > f.size()) throw std::runtime_error("truncated ELF file");
        if (img.bytes.size() < paddr + filesz) img.bytes.resize(paddr + filesz, 0xFF);
        std::memcpy(img.bytes.data() + paddr, f.data() + offset, filesz);
    }

    for (unsigned i = 0; i < shnum; ++i) {
        std::size_t sh = shoff + std::size_t{i} * shentsize;
        if (get<std::uint32_t>(f, sh + 4) != 2) continue;  // SHT_SYMTAB
        auto off = get<std::uint32_t>(f, sh + 16), size = get<std::uint32_t>(f, sh + 20);
        auto link = get<std::uint32_t>(f, sh + 24), entsize = get<std::uint32_t>(f, sh + 36);
        std::size_t strsh = shoff + std::size_t{link} * shentsize;
        auto stroff = get<std::uint32_t>(f, strsh + 16), strsize = get<std::uint32_t>(f, strsh + 20);
        for (std::uint32_t s = 0; entsize && s + entsize <= size; s += entsize) {
            auto name = get<std::uint32_t>(f, off + s);
            if (name == 0 || name >= strsize) continue;
            const char *n = reinterpret_cast<const char *>(f.data() + stroff + name);
            std::size_t max = strsize - name;
            std::string symbol(n, strnlen(n, max));
            const auto value = get<std::uint32_t>(f, off + s + 4);
            const auto info = get<std::uint8_t>(f, off + s + 12);
            const auto section = get<std::uint16_t>(f, off + s + 14);
            // Local functions of the same name in two files are two entries here.
            if ((info & 0xF) == 2 && section != 0) img.functions.push_back({symbol, value});  // STT_FUNC, defined
            img.symbols.emplace(std::move(symbol), value);
        }
    }
    return img;
}

}  // namespace emu
