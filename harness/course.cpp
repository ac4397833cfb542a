/*
 * Ties a course to the simulator's map and to firmware images. The map functions place waypoints
 * relative to waypoint 0. For an image, the code looks for a course section in the ELF file and
 * parses the record found there; an ELF without one falls back to the default table, and other
 * formats give no answer.
 */
#include "course.h"

#include <cstring>

#include "image_file.h"

namespace harness {

// An empty course makes at(0) throw std::out_of_range.
sim::Geo course_map(const Course &c)
{
    return {c.lat_deg, c.lon_deg, static_cast<double>(c.waypoints.at(0).lat_value),
            static_cast<double>(c.waypoints.at(0).lon_value)};
}

sim::Point waypoint_point(const Course &c, std::size_t i)
{
    return course_map(c).from_values(c.waypoints.at(i).lat_value, c.waypoints.at(i).lon_value);
}

namespace {

// The contents of an ELF section by name, or nullopt when the file has no
// such section (or its section headers do not hold together).
std::optional<std::string> elf_section(const std::vector<std::uint8_t> &f, const char *name)
{
    auto u16 = [&](std::size_t at) -> std::uint32_t { return f[at] | f[at + 1] << 8; };
    auto u32 = [&](std::size_t at) -> std::uint32_t {
        return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | static_cast<std::uint32_t>(f[at + 3]) << 24;
    };
    // ELF32, little-endian: the image's own class.
    if (f.size() < 52 || f[4] != 1 || f[5] != 1) return std::nullopt;
    // Held in 64 bits so that the offset and size sums below cannot wrap before they are compared
    // with the file size.
    const std::uint64_t shoff = u32(32), shentsize = u16(46), shnum = u16(48), shstrndx = u16(50);
    if (shentsize < 40 || shstrndx >= shnum || shoff + shnum * shentsize > f.size()) return std::nullopt;
    auto header = [&](std::uint64_t i) { return static_cast<std::size_t>(shoff + i * shentsize); };
    const std::uint64_t names = u32(header(shstrndx) + 16), names_size = u32(header(shstrndx) + 20);
    if (names + names_size > f.size()) return std::nullopt;
    for (std::uint64_t i = 0; i < shnum; ++i) {
        const std::size_t h = header(i);
        const std::uint64_t at = u32(h);
        if (at >= names_size) continue;
        const char *n = reinterpret_cast<const char *>(f.data() + names + at);
        // strnlen returning the whole remainder means that no NUL ends the name inside the table,
        // so strcmp, which would read on past it, is not called.
        if (strnlen(n, names_size - at) == names_size - at || std::strcmp(n, name) != 0) continue;
        const std::uint64_t offset = u32(h + 16), size = u32(h + 20);
        if (offset + size > f.size()) return std::nullopt;
        return std::string(f.begin() + static_cast<std::ptrdiff_t>(offset),
                           f.begin() + static_cast<std::ptrdiff_t>(offset + size));
    }
    return std::nullopt;
}

}  // namespace

std::optional<Course> image_course(const std::string &image_path)
{
    emu::ImageFile image;
    try {
        image = emu::read_image_file(image_path, emu::kChipFlashSize);
    } catch (const std::runtime_error &) {
        return std::nullopt;
    }
    if (image.format != emu::ImageFormat::elf) return std::nullopt;
    const std::optional<std::string> record = elf_section(image.contents, kCourseSection);
    if (!record) return default_course();
    std::optional<Course> c = parse_course_record(*record);
    // A section that is there but does not parse is an error, since answering with the default
    // table would describe another course.
    if (!c) throw CourseError(image_path + ": its " + kCourseSection + " section is not a course record");
    return c;
}

}  // namespace harness
