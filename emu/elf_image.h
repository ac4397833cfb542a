// A flash image to run: its bytes from address 0 and, when it comes as an
// ELF file, its symbols (the stack tops and data bounds the emulator checks).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "function_names.h"
#include "image_file.h"

namespace emu {

struct FlashImage {
    std::vector<std::uint8_t> bytes;                // from address 0
    std::uint32_t entry = 0;                        // as the file gives it; the chip starts at the reset vector anyway
    std::map<std::string, std::uint32_t> symbols;  // empty unless the image came as ELF
    std::vector<FunctionSymbol> functions;         // every function symbol, local ones too
    std::optional<std::uint32_t> symbol(const std::string &name) const;
    // The entry of the function with this name in the source, without its
    // parameters ("crossTrack", "main"); see find_function.
    std::uint32_t function(std::string_view name) const { return find_function(functions, name); }
};

// Reads an ELF32 ARM executable (its loadable segments at their load
// addresses), Intel HEX or a raw binary, as read_image_file tells them
// apart; bytes the file leaves out read as erased flash (0xFF).
// std::runtime_error with a message naming the file for a file that cannot
// be read, is of none of these formats or does not fit the flash.
FlashImage load_image(const std::filesystem::path &path, std::uint32_t flash_size);

}  // namespace emu
