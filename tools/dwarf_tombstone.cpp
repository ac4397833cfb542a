// dwarf_tombstone: marks the debug information of code the linker dropped,
// so that a debugger stops placing it at address 0.
//
// With --gc-sections the linker drops every function nothing calls, but the
// compiler's debug information for it stays behind, and each address in it
// that pointed into the dropped code is resolved to 0. On this chip 0 is the
// vector table: a debugger then names the reset vector after a dropped
// function and shows null pointers as pointing into it. Linked with
// --emit-relocs, the image keeps its relocations, and the linker turns each
// one against a dropped section into an empty one (R_ARM_NONE, no symbol):
// exactly the fields to mark. Each gets the value that DWARF consumers take
// for "no address" (all ones; 1 in the range and location lists of DWARF 4
// and earlier, where all ones selects a base address and 0 ends the list),
// as other linkers write there.
//
// Usage: dwarf_tombstone IMAGE.elf   (changed in place; nothing but the
// debug sections' bytes changes, so the flash image is the same)
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

class ElfFile {
public:
    explicit ElfFile(const char *path)
    {
        if (elf_version(EV_CURRENT) == EV_NONE) throw std::runtime_error("libelf is out of date");
        fd_ = ::open(path, O_RDWR | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error(std::string("cannot open ") + path + ": " + std::strerror(errno));
        elf_ = elf_begin(fd_, ELF_C_RDWR, nullptr);
        if (!elf_ || elf_kind(elf_) != ELF_K_ELF) throw std::runtime_error(std::string(path) + " is not an ELF file");
    }
    ~ElfFile()
    {
        if (elf_) elf_end(elf_);
        if (fd_ >= 0) ::close(fd_);
    }
    ElfFile(const ElfFile &) = delete;
    ElfFile &operator=(const ElfFile &) = delete;

    Elf *get() const { return elf_; }

    // Writes the changed bytes back where they were: the layout stays the
    // linker's.
    void write()
    {
        elf_flagelf(elf_, ELF_C_SET, ELF_F_LAYOUT);
        if (elf_update(elf_, ELF_C_WRITE) < 0) throw std::runtime_error(std::string("cannot write: ") + elf_errmsg(-1));
    }

private:
    int fd_ = -1;
    Elf *elf_ = nullptr;
};

std::uint32_t tombstone_for(std::string_view section)
{
    return section == ".debug_ranges" || section == ".debug_loc" ? 1 : 0xFFFFFFFFu;
}

// The number of fields marked.
unsigned mark_dropped(ElfFile &file)
{
    Elf *e = file.get();
    const char *ident = elf_getident(e, nullptr);
    if (gelf_getclass(e) != ELFCLASS32 || !ident || ident[EI_DATA] != ELFDATA2LSB) {
        throw std::runtime_error("not a 32-bit little-endian image");
    }
    std::size_t names = 0;
    if (elf_getshdrstrndx(e, &names) != 0) throw std::runtime_error("no section names");
    unsigned marked = 0;
    for (Elf_Scn *scn = elf_nextscn(e, nullptr); scn; scn = elf_nextscn(e, scn)) {
        GElf_Shdr rel_header;
        if (!gelf_getshdr(scn, &rel_header) || rel_header.sh_type != SHT_REL) continue;
        Elf_Scn *target = elf_getscn(e, rel_header.sh_info);
        GElf_Shdr header;
        if (!target || !gelf_getshdr(target, &header)) continue;
        const char *name = elf_strptr(e, names, header.sh_name);
        if (!name || std::string_view(name).substr(0, 7) != ".debug_") continue;
        Elf_Data *rels = elf_getdata(scn, nullptr);
        Elf_Data *bytes = elf_getdata(target, nullptr);
        if (!rels || !bytes || bytes->d_type != ELF_T_BYTE) throw std::runtime_error(std::string("cannot read ") + name);
        const std::uint32_t value = tombstone_for(name);
        const std::size_t count = rels->d_size / sizeof(Elf32_Rel);
        bool changed = false;
        for (std::size_t i = 0; i < count; ++i) {
            GElf_Rel r;
            if (!gelf_getrel(rels, static_cast<int>(i), &r) || r.r_info != 0) continue;
            if (r.r_offset + 4 > bytes->d_size) throw std::runtime_error(std::string("relocation outside ") + name);
            auto *at = static_cast<unsigned char *>(bytes->d_buf) + r.r_offset;
            for (int k = 0; k < 4; ++k) at[k] = static_cast<unsigned char>(value >> (8 * k));  // little-endian image
            changed = true;
            ++marked;
        }
        if (changed) elf_flagdata(bytes, ELF_C_SET, ELF_F_DIRTY);
    }
    return marked;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: dwarf_tombstone IMAGE.elf (linked with --emit-relocs)\n");
        return 2;
    }
    try {
        ElfFile file(argv[1]);
        const unsigned marked = mark_dropped(file);
        file.write();
        std::printf("dwarf_tombstone: %u address(es) of dropped code marked in the debug information\n", marked);
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "dwarf_tombstone: %s: %s\n", argv[1], e.what());
        return 1;
    }
}
