/*
 * Loads a flash image from an ELF, Intel HEX or raw file and works out which bytes of that file to
 * overwrite when flash bytes change. read_image_file opens the file, classifies its first bytes,
 * bounds its size, then lets read_elf or read_hex fill the flash and note where each piece came
 * from in the file. patch_for uses those notes to turn a flash address into a FilePatch, and
 * write_patch puts that in place on disk, so both need an ImageFile that read_image_file filled.
 * Patches replace bytes one for one and so leave the file's length alone. Failures are thrown as
 * std::runtime_error with text meant for the user.
 */
#include "image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string_view>

namespace emu {

namespace {

// An ELF image carries its symbols and debug information beside the code:
// the firmware's is some 6 times the flash it fills.
constexpr std::uint64_t kElfPerFlashByte = 128;
// HEX text takes 2.8 characters per flash byte in 16-byte records, 5.25 in
// 4-byte records with CR LF line ends.
constexpr std::uint64_t kHexPerFlashByte = 8;
// The fixed header at the start of an ELF32 file. read_elf demands this much before it indexes
// into the contents, and elf_patch keeps patches out of it.
constexpr std::size_t kElfHeaderSize = 52;
constexpr std::size_t kTextProbe = 512;  // bytes looked at to tell text from a binary

// The path and the text are joined with nothing between them, so `what` has to bring its own
// leading space, colon or semicolon.
std::runtime_error error(const std::filesystem::path &path, const std::string &what)
{
    return std::runtime_error(path.string() + what);
}

// Rounds down to whole kilobytes: 524288 gives "512 KB", 1536 gives "1 KB".
std::string kbytes(std::uint32_t size) { return std::to_string(size / 1024) + " KB"; }

std::string hex32(std::uint32_t v)
{
    // "0x", eight digits and the terminating NUL make exactly 11.
    char buf[11];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

std::string hex8(std::uint32_t v)
{
    char buf[5];
    // The mask keeps the output at two digits, so it fits the five bytes of buf whatever the
    // caller passes.
    std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFF);
    return buf;
}

// The system's reason in this tool's words where there is one.
std::string reason(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR: return "no such file";
    case EACCES:
    case EPERM: return "permission denied";
    case EROFS: return "the file system is read-only";
    case ENOSPC:
    case EDQUOT: return "no space left on the device";
    case EFBIG: return "the file may not grow that large";
    case EIO: return "input/output error";
    default: {
        // The system's text starts with a capital, but here it follows "cannot read <path>: ", so
        // the first letter is lowered.
        std::string s = std::strerror(err);
        if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
        return s;
    }
    }
}

// Owns a descriptor and closes it on scope exit, also when a check throws; a negative value means
// there is nothing to close. Callers declare it and open_regular fills it in by reference, so
// ownership stays with the caller.
struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0) ::close(fd);
    }
};

// Only asked about files already known to be neither directories nor regular files, so the last
// answer covers whatever the tests above it do not name.
std::string kind_of(mode_t mode)
{
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Regular files only: a directory or a device is refused, and a FIFO is
// opened without waiting for a writer, then refused too.
struct stat open_regular(const std::filesystem::path &path, int flags, Fd &fd, const char *verb)
{
    fd.fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    if (fd.fd < 0) {
        // Opening a directory for writing fails here with EISDIR, while opening it for reading
        // succeeds and is caught by S_ISDIR below; both give the user the same message.
        if (errno == EISDIR) throw error(path, " is a directory, not an image file");
        throw std::runtime_error(std::string("cannot ") + verb + " " + path.string() + ": " + reason(errno));
    }
    struct stat st {};
    // The type is taken from the open descriptor rather than the path, so the file that is checked
    // is the one later read or written. Callers also use the returned size, device and inode.
    if (::fstat(fd.fd, &st) != 0) {
        throw std::runtime_error(std::string("cannot ") + verb + " " + path.string() + ": " + reason(errno));
    }
    if (S_ISDIR(st.st_mode)) throw error(path, " is a directory, not an image file");
    if (!S_ISREG(st.st_mode)) throw error(path, " is " + kind_of(st.st_mode) + ", not an image file");
    return st;
}

// Appends to `out` until it holds `limit` bytes or the file ends.
void read_up_to(int fd, const std::filesystem::path &path, std::vector<std::uint8_t> &out, std::uint64_t limit)
{
    while (out.size() < limit) {
        // Reads go in steps of at most 64 KB, so the buffer grows with what the file delivers and
        // not straight to `limit`, which for an ELF file can be many megabytes.
        std::size_t have = out.size(), want = static_cast<std::size_t>(std::min<std::uint64_t>(limit - have, 1 << 16));
        out.resize(have + want);
        ssize_t n = ::read(fd, out.data() + have, want);
        if (n < 0 && errno == EINTR) {
            out.resize(have);
            continue;
        }
        if (n < 0) throw std::runtime_error("cannot read " + path.string() + ": " + reason(errno));
        // A short read is normal: the buffer is cut back to what arrived and the loop goes on.
        // Only a read of 0 bytes means the end of the file.
        out.resize(have + static_cast<std::size_t>(n));
        if (n == 0) return;
    }
}

// Plain ASCII and common white space only. A single NUL, other control byte or byte from 0x7F up
// makes the answer false, which is how raw binaries are told from text.
bool is_text(std::span<const std::uint8_t> head)
{
    return std::all_of(head.begin(), head.end(), [](std::uint8_t c) {
        return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    });
}

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Judges by content, never by the file's extension. It runs when only the first flash_size + 1
// bytes have been read, so it may look at the start of the file but not rely on having its end.
// The order matters: raw is what remains once the recognisable formats, archives and stray text
// have been ruled out, as a raw binary has no mark of its own.
ImageFormat classify(const ImageFile &f)
{
    const auto &b = f.contents;
    auto starts = [&](std::string_view magic) {
        return b.size() >= magic.size() && std::memcmp(b.data(), magic.data(), magic.size()) == 0;
    };
    if (b.empty()) throw error(f.path, " is empty");
    if (starts("\x7F" "ELF")) return ImageFormat::elf;
    // An editor's byte-order mark does not make HEX text a binary.
    const auto text_start = b.begin() + (starts(kUtf8Bom) ? static_cast<std::ptrdiff_t>(kUtf8Bom.size()) : 0);
    // Leading blank lines are allowed before the first ':'; read_hex skips them too.
    auto first = std::find_if(text_start, b.end(), [](std::uint8_t c) { return !std::isspace(c); });
    if (first != b.end() && *first == ':') return ImageFormat::hex;
    const char *formats = "; an image is an ELF file, Intel HEX text or a raw binary";
    if (starts("\x1F\x8B")) throw error(f.path, " is compressed (gzip), not an image: unpack it first");
    if (starts("PK\x03\x04")) throw error(f.path, " is a zip archive, not an image: unpack it first");
    if (is_text(std::span(b).first(std::min(b.size(), kTextProbe)))) {
        throw error(f.path, std::string(" is text but not Intel HEX") + formats);
    }
    return ImageFormat::raw;
}

// Every ELF header, section and symbol field is read through this bounds check, so a damaged
// offset ends in an error instead of a read past the buffer. `off` is 64 bits wide so that sums of
// 32-bit header fields do not wrap before the test. memcpy is used because a field may lie at an
// unaligned offset.
template <class T> T get(const ImageFile &f, std::uint64_t off)
{
    if (off + sizeof(T) > f.contents.size()) throw error(f.path, " is a truncated or damaged ELF file");
    T v;
    std::memcpy(&v, f.contents.data() + off, sizeof v);  // ELF32 little endian, as the host
    return v;
}

// Places `size` bytes from `from` at `address`, growing the flash with erased bytes.
void place(std::vector<std::uint8_t> &flash, std::uint32_t address, const std::uint8_t *from, std::size_t size)
{
    // Does no range check of its own: callers must have held address + size against the flash
    // size, or this would grow the vector to any length. Bytes skipped over read 0xFF, and a later
    // call overwrites an earlier one where they overlap.
    if (flash.size() < address + size) flash.resize(address + size, 0xFF);
    std::memcpy(flash.data() + address, from, size);
}

// Relies on classify having seen the ELF magic. Fills f.entry, f.flash and f.segments; the
// segments are what elf_patch later searches.
void read_elf(ImageFile &f, std::uint32_t flash_size)
{
    if (f.contents.size() < kElfHeaderSize) throw error(f.path, " is a truncated or damaged ELF file");
    if (f.contents[4] != 1 || f.contents[5] != 1 || get<std::uint16_t>(f, 18) != 40) {
        throw error(f.path, " is not a 32-bit little-endian ARM ELF file");
    }
    f.entry = get<std::uint32_t>(f, 24);
    auto phoff = get<std::uint32_t>(f, 28);
    auto phentsize = get<std::uint16_t>(f, 42), phnum = get<std::uint16_t>(f, 44);
    for (unsigned i = 0; i < phnum; ++i) {
        // Steps by the entry size the file states, not by a fixed one.
        std::uint64_t ph = phoff + std::uint64_t{i} * phentsize;
        if (get<std::uint32_t>(f, ph) != 1) continue;  // PT_LOAD only
        // Takes the file offset, the physical address (ph + 12, not the virtual one at ph + 8) and
        // the size in the file. Initialised data that runs in RAM is therefore placed where it is
        // stored in flash, and a segment with no bytes in the file, such as zeroed memory, is
        // skipped below.
        ElfSegment s{get<std::uint32_t>(f, ph + 4), get<std::uint32_t>(f, ph + 12), get<std::uint32_t>(f, ph + 16)};
        if (s.size == 0) continue;
        // Summed in 64 bits, as address plus size could wrap to a small number in 32 and pass.
        // This and the next check are what make the call to place valid at both ends.
        if (std::uint64_t{s.address} + s.size > flash_size) {
            throw error(f.path,
                        ": a segment loads at " + hex32(s.address) + ", outside the " + kbytes(flash_size) + " flash");
        }
        if (std::uint64_t{s.offset} + s.size > f.contents.size()) {
            throw error(f.path, " is a truncated or damaged ELF file");
        }
        place(f.flash, s.address, f.contents.data() + s.offset, s.size);
        f.segments.push_back(s);
    }
}

// The digit's value, or -1 for any other character; both cases of letter are accepted.
int digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// One record's bytes from the text after its ':'.
std::vector<std::uint8_t> decode_record(std::string_view digits, const std::string &at)
{
    if (digits.size() % 2) throw std::runtime_error(at + "a record has an odd number of digits");
    std::vector<std::uint8_t> b;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        int hi = digit(digits[i]), lo = digit(digits[i + 1]);
        if (hi < 0 || lo < 0) throw std::runtime_error(at + "a record holds something other than hex digits");
        b.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    // The smallest record is five bytes: count, two of address, type and checksum. Testing the
    // size first keeps b[0] from being read in an empty record. After this, callers may take b[0]
    // data bytes from b + 4 and the checksum from b.back().
    if (b.size() < 5 || b.size() != 5u + b[0]) {
        throw std::runtime_error(at + "the record's length does not match its byte count");
    }
    return b;
}

// Big-endian, as HEX records store addresses. The 32-bit result lets callers shift it left by 16
// without losing bits.
std::uint32_t be16(const std::uint8_t *d) { return std::uint32_t{d[0]} << 8 | d[1]; }

// The value that makes all the record's bytes sum to 0 modulo 256. For 02 00 00 04 08 00 the sum
// is 0x0E, so the checksum is 0xF2.
std::uint8_t checksum_of(std::span<const std::uint8_t> record_without_checksum)
{
    unsigned sum = 0;
    for (auto c : record_without_checksum) sum += c;
    return static_cast<std::uint8_t>(-sum);
}

// Goes through the text line by line, checks each record and applies it by type. `base` holds
// until another address record replaces it, and `ended` makes sure the end-of-file record is there
// and comes last. Each data record is kept with its place in the text for hex_patch.
void read_hex(ImageFile &f, std::uint32_t flash_size)
{
    const std::string_view text(reinterpret_cast<const char *>(f.contents.data()), f.contents.size());
    // One flag per flash byte, since erased filler cannot be told from data that happens to be
    // 0xFF. Refusing duplicates also means an address belongs to one record at most, which
    // hex_patch needs to change the right one.
    std::vector<bool> given(flash_size);
    std::uint32_t base = 0;
    bool ended = false;
    std::size_t line = 0;
    // Starts after a byte-order mark but still counts from the start of the file, so the offsets
    // kept in the records fit the file as it is. A last line without a newline sets pos past the
    // end, which stops the loop.
    for (std::size_t pos = text.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0; pos < text.size();) {
        std::size_t nl = text.find('\n', pos), end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view l = text.substr(pos, end - pos);
        // Where the ':' stands. Only trailing white space is trimmed, so this stays true for every
        // record accepted.
        const std::size_t start = pos;
        pos = end + 1;
        ++line;
        while (!l.empty() && std::isspace(static_cast<unsigned char>(l.back()))) l.remove_suffix(1);
        if (l.empty()) continue;
        const std::string at = f.path.string() + " line " + std::to_string(line) + ": ";
        // Tested after blank lines have been skipped, so empty lines may follow the end-of-file
        // record.
        if (ended) throw std::runtime_error(at + "a record after the end-of-file record");
        if (l[0] != ':') throw std::runtime_error(at + "not an Intel HEX record (it does not start with ':')");
        auto b = decode_record(l.substr(1), at);
        const std::uint8_t want = checksum_of(std::span(b).first(b.size() - 1));
        if (b.back() != want) {
            throw std::runtime_error(at + "bad checksum " + hex8(b.back()) + " (the record's bytes give " +
                                     hex8(want) + ")");
        }
        const std::uint8_t type = b[3];
        const std::size_t n = b[0];
        const std::uint8_t *d = b.data() + 4;
        auto expect = [&](std::size_t size) {
            if (n != size) {
                throw std::runtime_error(at + "a type " + hex8(type).substr(2) + " record carries " + std::to_string(size) +
                                         " bytes, not " + std::to_string(n));
            }
        };
        switch (type) {
        case 0x00: {
            // With base 0x10000 and a record address of 0x0020 the data goes to 0x10020. The loop
            // adds `i` in 64 bits, so data near the top of the address space is refused rather
            // than wrapped round to 0.
            const std::uint32_t address = base + be16(b.data() + 1);
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint64_t a = std::uint64_t{address} + i;
                if (a >= flash_size) {
                    throw std::runtime_error(at + "data at " + hex32(static_cast<std::uint32_t>(a)) + " lies outside the " +
                                             kbytes(flash_size) + " flash");
                }
                if (given[a]) {
                    throw std::runtime_error(at + "data at " + hex32(static_cast<std::uint32_t>(a)) + " is given twice");
                }
                given[a] = true;
            }
            // An empty record has had no address check, as the loop above did not run; placing it
            // could still grow the flash up to its address.
            if (n) place(f.flash, address, d, n);
            // Comes after place, because `d` points into `b`, which is given away here.
            f.records.push_back({line, start, address, std::move(b)});
            break;
        }
        case 0x01: expect(0); ended = true; break;
        // A segment base counts in units of 16 bytes: 0x1000 becomes 0x10000. Type 04 instead
        // gives the upper half of the address, so there 0x0001 becomes 0x10000.
        case 0x02: expect(2); base = be16(d) << 4; break;
        case 0x04: expect(2); base = be16(d) << 16; break;
        case 0x03: expect(4); f.entry = (be16(d) << 4) + be16(d + 2); break;  // segment and offset
        case 0x05: expect(4); f.entry = be16(d) << 16 | be16(d + 2); break;
        default: throw std::runtime_error(at + "record type " + hex8(type) + " is not one of Intel HEX's 00 to 05");
        }
    }
    if (!ended) throw error(f.path, " ends without an end-of-file record: is it cut short?");
}

// The digits of one byte as HEX text writes them.
void put_digits(std::uint8_t *at, std::uint8_t v)
{
    static const char digits[] = "0123456789ABCDEF";
    at[0] = static_cast<std::uint8_t>(digits[v >> 4]);
    at[1] = static_cast<std::uint8_t>(digits[v & 0xF]);
}

// Finds the data record behind each flash byte, changes a copy of it, then rewrites the affected
// digits in a copy of the text. Every address must already be in some record: no record is added
// or lengthened. The linear search per byte is meant for small changes.
FilePatch hex_patch(const ImageFile &f, std::uint32_t address, std::span<const std::uint8_t> bytes)
{
    std::map<std::size_t, std::vector<std::uint8_t>> changed;  // record index: its bytes as they become
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint32_t a = address + static_cast<std::uint32_t>(i);
        auto r = std::find_if(f.records.begin(), f.records.end(),
                              [&](const HexRecord &r) { return a >= r.address && a < r.address + r.data().size(); });
        if (r == f.records.end()) throw error(f.path, " has no data record for " + hex32(a) + " to change");
        // try_emplace copies the record only the first time it is touched, so several changes to
        // one record gather in the same copy.
        auto &rec = changed.try_emplace(static_cast<std::size_t>(r - f.records.begin()), r->bytes).first->second;
        // Data starts at byte 4 of a record: address 0x102 in a record at 0x100 is byte 6.
        rec[4 + (a - r->address)] = bytes[i];
    }
    // Only the digits of bytes that change are rewritten, in one span of the text.
    std::vector<std::uint8_t> text = f.contents;
    std::size_t first = text.size(), last = 0;
    for (auto &[index, rec] : changed) {
        const HexRecord &r = f.records[index];
        rec.back() = checksum_of(std::span(rec).first(rec.size() - 1));
        // Count, address and type stay as they were, so the comparison starts at the data; it runs
        // on through the checksum, the last byte.
        for (std::size_t k = 4; k < rec.size(); ++k) {
            if (rec[k] == r.bytes[k]) continue;
            // Past the ':' each byte takes two characters, so byte 6 starts 13 characters after
            // the record's offset. Digits of unchanged bytes are left alone, lower case included.
            const std::size_t at = r.offset + 1 + 2 * k;
            put_digits(&text[at], rec[k]);
            first = std::min(first, at);
            last = std::max(last, at + 2);
        }
    }
    // Nothing differed: `first` and `last` still hold their starting values, and the patch is
    // empty.
    if (first >= last) return {0, {}};
    // When several records change, the span also holds the untouched text between them, line ends
    // included, copied as it was.
    return {first, std::vector<std::uint8_t>(text.begin() + static_cast<std::ptrdiff_t>(first),
                                             text.begin() + static_cast<std::ptrdiff_t>(last))};
}

// The whole range must lie inside one segment; a range that runs from one into the next is
// refused, even if the two adjoin.
FilePatch elf_patch(const ImageFile &f, std::uint32_t address, std::span<const std::uint8_t> bytes)
{
    const std::uint64_t end = std::uint64_t{address} + bytes.size();
    auto s = std::find_if(f.segments.begin(), f.segments.end(), [&](const ElfSegment &s) {
        return address >= s.address && end <= std::uint64_t{s.address} + s.size;
    });
    if (s == f.segments.end()) {
        throw error(f.path, " has no loadable segment holding " + hex32(address) + " to " +
                                hex32(static_cast<std::uint32_t>(end - 1)));
    }
    // For a segment at address 0x8000 and file offset 0x1000, address 0x8010 is found at 0x1010.
    const std::uint64_t offset = s->offset + (address - s->address);
    auto overlaps = [&](std::uint64_t from, std::uint64_t size) {
        return offset < from + size && from < offset + bytes.size();
    };
    // A loadable segment may cover the ELF header and the header tables as well as code, so a
    // valid flash address can lead to them; overwriting those would damage the file's structure.
    const std::uint64_t phoff = get<std::uint32_t>(f, 28), shoff = get<std::uint32_t>(f, 32);
    const std::uint64_t ph = std::uint64_t{get<std::uint16_t>(f, 42)} * get<std::uint16_t>(f, 44);
    const std::uint64_t sh = std::uint64_t{get<std::uint16_t>(f, 46)} * get<std::uint16_t>(f, 48);
    if (overlaps(0, kElfHeaderSize) || overlaps(phoff, ph) || overlaps(shoff, sh)) {
        throw error(f.path, ": the bytes at " + hex32(address) + " lie in the ELF headers, which are not changed");
    }
    return {offset, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

}  // namespace

ImageFile read_image_file(const std::filesystem::path &path, std::uint32_t flash_size)
{
    ImageFile f;
    f.path = path;
    Fd fd{-1};
    const struct stat st = open_regular(path, O_RDONLY, fd, "read");
    // Kept so that write_patch can tell whether the path still leads to the same file.
    f.device = st.st_dev;
    f.inode = st.st_ino;
    // A raw image is never read past one byte more than the flash holds.
    read_up_to(fd.fd, path, f.contents, std::uint64_t{flash_size} + 1);
    f.format = classify(f);
    // For a 512 KB flash this allows 64 MB of ELF, 4 MB of HEX text or 512 KB of raw binary.
    const std::uint64_t limit = f.format == ImageFormat::elf   ? kElfPerFlashByte * flash_size
                                : f.format == ImageFormat::hex ? kHexPerFlashByte * flash_size
                                                               : flash_size;
    const std::string too_large =
        f.format == ImageFormat::raw ? " is larger than the flash (" + kbytes(flash_size) + ")"
        : " is larger than " + std::string(f.format == ImageFormat::elf ? "an ELF file" : "the Intel HEX text") + " of a " +
              kbytes(flash_size) + " flash can be (" + kbytes(static_cast<std::uint32_t>(limit)) + ")";
    // The reported size refuses a large file before the rest is read. Reading up to one byte past
    // the limit and testing again catches a file that grew in the meantime.
    if (static_cast<std::uint64_t>(st.st_size) > limit) throw error(path, too_large);
    read_up_to(fd.fd, path, f.contents, limit + 1);
    if (f.contents.size() > limit) throw error(path, too_large);
    switch (f.format) {
    case ImageFormat::elf: read_elf(f, flash_size); break;
    case ImageFormat::hex: read_hex(f, flash_size); break;
    case ImageFormat::raw: f.flash = f.contents; break;
    }
    return f;
}

// Names, values, info bytes and section indexes from the symbol tables, in file order; empty for
// HEX and raw images and for an ELF file without such a table.
std::vector<ElfSymbol> elf_symbols(const ImageFile &f)
{
    std::vector<ElfSymbol> out;
    if (f.format != ImageFormat::elf) return out;
    auto shoff = get<std::uint32_t>(f, 32);
    auto shentsize = get<std::uint16_t>(f, 46), shnum = get<std::uint16_t>(f, 48);
    for (unsigned i = 0; i < shnum; ++i) {
        std::uint64_t sh = shoff + std::uint64_t{i} * shentsize;
        if (get<std::uint32_t>(f, sh + 4) != 2) continue;  // SHT_SYMTAB
        auto off = get<std::uint32_t>(f, sh + 16), size = get<std::uint32_t>(f, sh + 20);
        auto link = get<std::uint32_t>(f, sh + 24), entsize = get<std::uint32_t>(f, sh + 36);
        // The symbol table's link field is the index of the section that holds its names.
        std::uint64_t strsh = shoff + std::uint64_t{link} * shentsize;
        auto stroff = get<std::uint32_t>(f, strsh + 16), strsize = get<std::uint32_t>(f, strsh + 20);
        if (std::uint64_t{stroff} + strsize > f.contents.size()) throw error(f.path, " is a truncated or damaged ELF file");
        // An entry size of 0 would never advance, so it yields no symbols; a partial entry at the
        // end is left out.
        for (std::uint32_t s = 0; entsize && std::uint64_t{s} + entsize <= size; s += entsize) {
            auto name = get<std::uint32_t>(f, std::uint64_t{off} + s);
            // Name offset 0 means the symbol has no name; one beyond the string table is passed
            // over without failing the file.
            if (name == 0 || name >= strsize) continue;
            const char *n = reinterpret_cast<const char *>(f.contents.data() + stroff + name);
            // strnlen stops at the end of the string table if a name has no terminating NUL.
            out.push_back({std::string(n, strnlen(n, strsize - name)), get<std::uint32_t>(f, std::uint64_t{off} + s + 4),
                           get<std::uint8_t>(f, std::uint64_t{off} + s + 12),
                           get<std::uint16_t>(f, std::uint64_t{off} + s + 14)});
        }
    }
    return out;
}

// Only computes the change: neither the file nor `f` is altered, so f.contents and f.flash keep
// the old bytes even after write_patch.
FilePatch patch_for(const ImageFile &f, std::uint32_t address, std::span<const std::uint8_t> bytes)
{
    switch (f.format) {
    case ImageFormat::elf: return elf_patch(f, address, bytes);
    case ImageFormat::hex: return hex_patch(f, address, bytes);
    case ImageFormat::raw: break;
    }
    // In a raw image the flash address is the file offset. The range must already be in the file,
    // as a patch does not extend it.
    if (std::uint64_t{address} + bytes.size() > f.contents.size()) {
        throw error(f.path, " ends before " + hex32(static_cast<std::uint32_t>(address + bytes.size() - 1)));
    }
    return {address, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

void write_patch(const ImageFile &f, const FilePatch &patch)
{
    const std::string cannot = "cannot write " + f.path.string() + ": ";
    Fd fd{-1};
    const struct stat st = open_regular(f.path, O_WRONLY, fd, "write");
    // The patch's offsets were worked out from the file that was read; in another file now at the
    // same path they could hit anything.
    if (st.st_dev != f.device || st.st_ino != f.inode) {
        throw std::runtime_error(cannot + "it was replaced since it was read");
    }
    // Root may write anything; a file nobody may write is left alone all the same.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) throw std::runtime_error(cannot + "it is read-only");
    std::size_t done = 0;
    while (done < patch.bytes.size()) {
        ssize_t n = ::pwrite(fd.fd, patch.bytes.data() + done, patch.bytes.size() - done,
                             static_cast<off_t>(patch.offset + done));
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes sets no errno, so it is reported as an input/output error rather than
        // retried forever.
        if (n <= 0) throw std::runtime_error(cannot + reason(n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.fd) != 0) throw std::runtime_error(cannot + reason(errno));
    const int closing = fd.fd;
    // Given up before the explicit close, so that the destructor does not close the same number
    // again. Closing by hand is what lets an error from close reach the user.
    fd.fd = -1;
    if (::close(closing) != 0) throw std::runtime_error(cannot + reason(errno));
}

}  // namespace emu
