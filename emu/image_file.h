// Flash image files as the arm build writes them and users pass them on:
// ELF, Intel HEX or a raw binary. Read only from regular files and never
// more than a flash of the given size can need, so that /dev/zero, a FIFO
// or a stray large file is refused at once instead of read whole; and,
// for a tool that corrects an image, where in the file a flash byte lives.
//
// A file is ELF by its magic, Intel HEX when its first non-blank character
// is ':', and a raw binary when it is neither and not recognisably
// something else: empty, compressed (gzip, zip) or text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace emu {

// The largest flash of the family's parts (sim::kParts): what an image file
// may hold before it meets the part it runs on.
constexpr std::uint32_t kChipFlashSize = 32 * 1024;

enum class ImageFormat { elf, hex, raw };

// A loadable ELF segment with bytes in the file.
struct ElfSegment {
    std::uint32_t offset;   // in the file
    std::uint32_t address;  // where it loads (the physical address: .data's image in flash, not its RAM copy)
    std::uint32_t size;     // bytes in the file
};

struct ElfSymbol {
    std::string name;
    std::uint32_t value;
    std::uint8_t info;       // binding and type
    std::uint16_t section;   // 0: undefined
};

// An Intel HEX data record.
struct HexRecord {
    std::size_t line;                // from 1
    std::size_t offset;              // of its ':' in the text
    std::uint32_t address;           // of its first data byte, with the extended address applied
    std::vector<std::uint8_t> bytes; // the record decoded: count, address (2), type, data, checksum
    std::span<const std::uint8_t> data() const { return std::span(bytes).subspan(4, bytes.size() - 5); }
};

struct ImageFile {
    std::filesystem::path path;
    ImageFormat format = ImageFormat::raw;
    std::vector<std::uint8_t> contents;  // the file as read
    // From address 0 to the last byte the file gives; bytes it does not
    // give read as erased flash (0xFF), as the emulator's flash does.
    std::vector<std::uint8_t> flash;
    std::uint32_t entry = 0;             // the ELF's entry or a HEX start address; else the reset vector
    std::vector<ElfSegment> segments;    // ELF
    std::vector<HexRecord> records;      // HEX data records, in file order
    std::uint64_t device = 0, inode = 0; // which file was read, so that a writer can tell it is still the one
};

// std::runtime_error, its message naming the file, when the file is missing,
// is not a regular file, cannot be read, is larger than it can be for a
// flash of flash_size bytes, is of none of the three formats or breaks its
// format's rules (a HEX message gives the line).
ImageFile read_image_file(const std::filesystem::path &path, std::uint32_t flash_size);

// The symbol table of an ELF image (empty when it has none).
std::vector<ElfSymbol> elf_symbols(const ImageFile &image);

// What to write where in the file so that the flash bytes from `address`
// read `bytes`: the bytes themselves for a raw or ELF file, the changed
// digits and checksums of the records for HEX. std::runtime_error when the
// file keeps no such bytes (a gap between HEX records, an ELF without a
// loadable segment there) or the write would touch the ELF headers.
struct FilePatch {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
};
FilePatch patch_for(const ImageFile &image, std::uint32_t address, std::span<const std::uint8_t> bytes);

// Writes the patch in place, in one write, synced before the file is
// closed; nothing else in the file changes. std::runtime_error when the
// file is read-only (no write permission for anyone, even for root), is no
// longer the file that was read, or the write, sync or close fails.
void write_patch(const ImageFile &image, const FilePatch &patch);

}  // namespace emu
