// Course files: reading GPX and QGC WPL, the rules a course must keep for
// the firmware, and the texts made of a course (the firmware's table, the
// image's record). Kept apart from the rest of the harness so that the
// configure-time table generator builds from this file alone.
#include "course.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <pugixml.hpp>

namespace harness {

namespace {

// Far more than 32 waypoints can need, even with a GPX file's extensions;
// a stray large file is refused before it is read.
constexpr std::uintmax_t kMaxFileBytes = 4u << 20;

// Ten-thousandths of a minute in a degree; a position value is 60 of
// them per ten-thousandth (minutes x 600000).
constexpr long long kTenThousandthsPerDegree = 600000;

// The system's error text with a small first letter, because it follows a colon inside a longer
// message: "No such file" becomes "no such file".
std::string lower_error(int err)
{
    std::string r = std::strerror(err);
    if (!r.empty()) r[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[0])));
    return r;
}

// Checks run from the path to the contents, so that each kind of failure gets its own message and
// nothing is opened before its type and size are known.
std::string read_whole(const std::string &path)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) {
        // A missing file may leave ec clear and show only in the status, hence ENOENT as the
        // fallback.
        throw CourseError("cannot read " + path + ": " + lower_error(ec ? ec.value() : ENOENT));
    }
    if (fs::is_directory(st)) throw CourseError(path + " is a directory, not a course file");
    if (!fs::is_regular_file(st)) throw CourseError(path + " is not a regular file; a course file is read whole, from a file");
    const std::uintmax_t size = fs::file_size(path, ec);
    // If the size cannot be had, the limit is passed over and opening the file decides. A file of
    // exactly 4194304 bytes is still accepted.
    if (!ec && size > kMaxFileBytes) {
        throw CourseError(path + " is " + std::to_string(size) + " bytes, more than a course file can need (" +
                          std::to_string(kMaxFileBytes) + ")");
    }
    // Cleared so that an error left by an earlier call is not reported as the reason this open
    // failed; if errno stays 0, EACCES stands in.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw CourseError("cannot read " + path + ": " + lower_error(errno ? errno : EACCES));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw CourseError("cannot read " + path + ": " + lower_error(errno ? errno : EIO));
    return text;
}

std::string trim(std::string_view s)
{
    // The cast matters: isspace is undefined for negative char values, which bytes above 127 can
    // be.
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// A decimal number, the whole text: digits with an optional sign, point
// and exponent; no "nan", "inf" or hexadecimal.
std::optional<double> decimal(std::string_view s)
{
    if (s.empty()) return std::nullopt;
    if (!std::all_of(s.begin(), s.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' ||
                   c == 'E';
        })) {
        return std::nullopt;
    }
    // from_chars takes a leading minus but no plus, so the plus is removed first.
    if (s.front() == '+') s.remove_prefix(1);
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end check refuses trailing text such as the second point in "1.2.3", and ec refuses
    // values too large for a double.
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// A whole number filling the entire text. "16" gives 16, while "16.0", "+16" and an empty field
// give nullopt.
std::optional<long> whole(std::string_view s)
{
    long v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// A waypoint as the file gives it, before the course's rules.
struct Given {
    // Decimal degrees, north and east positive, already checked against 90 and 180.
    double lat, lon;
    std::size_t line;
};

// Messages name the file, and the line where one thing in it is at fault.
struct Where {
    // A reference, so the name must outlive the Where; parse_course keeps both for the length of
    // one call.
    const std::string &name;
    std::string at(std::size_t line) const { return name + " line " + std::to_string(line) + ": "; }
};

std::string show(double v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.7g", v);
    return b;
}

// Parses one coordinate for both readers, or throws with the line and the field's label. The limit
// itself is allowed: latitude 90 passes and 90.5 is refused.
double coordinate(const Where &w, std::size_t line, const char *what, std::string_view text, double limit)
{
    const auto v = decimal(trim(text));
    if (!v) throw CourseError(w.at(line) + what + " \"" + std::string(text) + "\" is not a number");
    if (std::fabs(*v) > limit) {
        throw CourseError(w.at(line) + what + " " + show(*v) + " is outside -" + show(limit) + ".." + show(limit));
    }
    return *v;
}

// Line numbers start at 1 and are found by counting the newlines before the offset. The clamp
// keeps an offset outside the text from moving the iterator out of range.
std::size_t line_of(const std::string &text, std::ptrdiff_t offset)
{
    const auto end = text.begin() + std::clamp<std::ptrdiff_t>(offset, 0, static_cast<std::ptrdiff_t>(text.size()));
    return 1 + static_cast<std::size_t>(std::count(text.begin(), end, '\n'));
}

// An element's name without its namespace prefix.
std::string_view local(const pugi::xml_node &n)
{
    std::string_view s = n.name();
    const auto colon = s.find(':');
    return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

// Collects points in document order, without judging their number or spacing; make_course does
// that for both formats.
std::vector<Given> read_gpx(const std::string &text, const Where &w)
{
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), pugi::parse_default);
    if (!parsed) {
        throw CourseError(w.at(line_of(text, parsed.offset)) + "malformed XML: " + parsed.description());
    }
    const pugi::xml_node root = doc.document_element();
    if (local(root) != "gpx") {
        throw CourseError(w.name + " is XML but not GPX: its root element is <" + std::string(root.name()) + ">");
    }
    // A route says the order to drive in; waypoints alone are taken in
    // their order in the file.
    pugi::xml_node from = root;
    std::string_view point = "wpt";
    // The first route wins even when it has no points: the waypoints are then not consulted, and
    // make_course refuses the course for having 0.
    for (pugi::xml_node n : root.children()) {
        if (n.type() == pugi::node_element && local(n) == "rte") {
            from = n;
            point = "rtept";
            break;
        }
    }
    std::vector<Given> out;
    // Only direct children are looked at, so points nested in other elements, such as a track's,
    // are not taken.
    for (pugi::xml_node n : from.children()) {
        if (n.type() != pugi::node_element || local(n) != point) continue;
        const std::size_t line = line_of(text, n.offset_debug());
        for (const char *a : {"lat", "lon"}) {
            // This catches an absent attribute only. One that is present but empty goes on to
            // coordinate, which reports it as not a number.
            if (!n.attribute(a)) throw CourseError(w.at(line) + "<" + n.name() + "> without " + a);
        }
        out.push_back({coordinate(w, line, "lat", n.attribute("lat").value(), 90),
                       coordinate(w, line, "lon", n.attribute("lon").value(), 180), line});
    }
    return out;
}

// MAV_CMD_NAV_WAYPOINT, and the frames whose rows give latitude and
// longitude (global, with altitude above sea level, home or terrain; each
// also as its _INT form).
constexpr long kNavWaypoint = 16;
bool global_frame(long f) { return f == 0 || f == 3 || f == 10 || f == 5 || f == 6 || f == 11; }

// `start`: where the "QGC WPL" line begins.
std::vector<Given> read_qgc(const std::string &text, std::size_t start, const Where &w, std::vector<std::string> &notes)
{
    // The stream begins at the heading, not at the top of the file, so line numbers are counted on
    // from the heading's own line.
    std::istringstream in(text.substr(start));
    std::string raw;
    std::getline(in, raw);
    // Trimming also drops the carriage return that getline leaves on files with CRLF line ends.
    const std::string head = trim(raw);
    const std::size_t first = line_of(text, static_cast<std::ptrdiff_t>(start));
    if (head != "QGC WPL 110") {
        throw CourseError(w.at(first) + "\"" + head + "\": of QGC WPL missions only version 110 is read");
    }
    std::vector<Given> out;
    long next = 0;
    // The line number advances in the loop header, so blank and skipped rows still count and
    // messages match what an editor shows.
    for (std::size_t line = first + 1; std::getline(in, raw); ++line) {
        std::istringstream row(raw);
        // Splits on any run of whitespace, so tabs, spaces and a trailing carriage return are
        // treated alike.
        std::vector<std::string> f{std::istream_iterator<std::string>(row), std::istream_iterator<std::string>()};
        if (f.empty()) continue;
        if (f.size() != 12) {
            throw CourseError(w.at(line) + std::to_string(f.size()) +
                              " fields where a mission row has 12 (index, current, frame, command, p1 to p4, "
                              "latitude, longitude, altitude, autocontinue)");
        }
        const char *names[] = {"index", "current", "frame", "command"};
        long ints[4];
        for (int i = 0; i < 4; ++i) {
            const auto v = whole(f[static_cast<std::size_t>(i)]);
            if (!v) throw CourseError(w.at(line) + names[i] + " \"" + f[static_cast<std::size_t>(i)] + "\" is not a whole number");
            ints[i] = *v;
        }
        // The parameters, altitude and autocontinue only have to be numbers; their values are not
        // used. Fields 8 and 9, counting from 0, are left to coordinate, which also checks their
        // range.
        for (std::size_t i : {4u, 5u, 6u, 7u, 10u, 11u}) {
            if (!decimal(f[i])) {
                throw CourseError(w.at(line) + "field " + std::to_string(i + 1) + " \"" + f[i] + "\" is not a number");
            }
        }
        // Indexes must run 0, 1, 2 without a gap, which exposes a lost, repeated or reordered row.
        if (ints[0] != next) {
            throw CourseError(w.at(line) + "index " + f[0] + " where " + std::to_string(next) + " comes next");
        }
        // Counted before the command is looked at, because a skipped row uses up its index too.
        ++next;
        const long frame = ints[2], command = ints[3];
        // Row 0 is home, where the vehicle starts, whatever its command.
        if (ints[0] != 0 && command != kNavWaypoint) {
            notes.push_back(w.at(line) + "command " + std::to_string(command) + " is not a waypoint (16); skipped");
            continue;
        }
        // Comes after the skip, so the frame of a row with another command does not matter. Home
        // is checked like a waypoint since it becomes waypoint 0.
        if (!global_frame(frame)) {
            throw CourseError(w.at(line) + "frame " + std::to_string(frame) +
                              " gives no latitude and longitude (global frames: 0, 3, 5, 6, 10, 11)");
        }
        out.push_back({coordinate(w, line, "latitude", f[8], 90), coordinate(w, line, "longitude", f[9], 180), line});
    }
    return out;
}

// Magnitude only; describe adds the direction letter. 45.5 prints as "45.5000000" and is cut to
// "45.5".
std::string degrees_text(double v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.7f", std::fabs(v));
    std::string s = b;
    while (s.back() == '0') s.pop_back();
    // The zeros stop at the point, so 90 goes from "90." to "90" and keeps its own zero.
    if (s.back() == '.') s.pop_back();
    return s;
}

// Longitude 0 is shown as W, in line with make_course, which refuses only values above 0. For
// example, 45.5 and -75.25 give "45.5 N, 75.25 W".
std::string describe(double lat, double lon)
{
    return degrees_text(lat) + (lat < 0 ? " S, " : " N, ") + degrees_text(lon) + (lon > 0 ? " E" : " W");
}

// The course's rules, in the firmware's terms.
Course make_course(const std::vector<Given> &given, const Where &w)
{
    Course c;
    c.source = w.name;
    // Signs are checked before place is called: its division truncates toward zero, so a southern
    // or eastern position would come out with negative minutes.
    for (const Given &g : given) {
        if (g.lat < 0) {
            throw CourseError(w.at(g.line) + describe(g.lat, g.lon) +
                              " is south of the equator: the firmware labels every position N and measures its "
                              "angles toward growing latitude");
        }
        if (g.lon > 0) {
            throw CourseError(w.at(g.line) + describe(g.lat, g.lon) +
                              " is east of Greenwich: the firmware labels every position W and measures its "
                              "angles toward growing longitude west");
        }
    }
    // Counts what the reader kept, so a mission whose other rows were all skipped as foreign
    // commands can fail here with 1 waypoint.
    if (given.size() < 2) {
        throw CourseError(w.name + " has " + std::to_string(given.size()) + " waypoint" +
                          (given.size() == 1 ? "" : "s") + "; a course needs at least 2");
    }
    if (given.size() > kMaxWaypoints) {
        throw CourseError(w.name + " has " + std::to_string(given.size()) + " waypoints; the firmware's table holds " +
                          std::to_string(kMaxWaypoints));
    }
    for (std::size_t i = 0; i < given.size(); ++i) {
        const Given &g = given[i];
        const Placed p = place(g.lat, g.lon);
        if (i == 0) {
            c.lat_deg = p.lat_deg;
            c.lon_deg = p.lon_deg;
        } else if (p.lat_deg != c.lat_deg || p.lon_deg != c.lon_deg) {
            // When both degrees differ, the message names latitude.
            const bool lat = p.lat_deg != c.lat_deg;
            throw CourseError(w.at(g.line) + "waypoint " + std::to_string(i) + " (" + describe(g.lat, g.lon) +
                              ") lies across a whole degree of " + (lat ? "latitude" : "longitude") +
                              " from waypoint 0 (" + std::to_string(lat ? p.lat_deg : p.lon_deg) + " against " +
                              std::to_string(lat ? c.lat_deg : c.lon_deg) +
                              "): the firmware's table keeps positions within one whole degree");
        }
        c.waypoints.push_back(p.value);
    }
    // Only neighbours are compared, so a course may end where it began or pass the same place
    // twice. Two equal waypoints in a row are refused, their distance being 0.
    for (std::size_t i = 1; i < c.waypoints.size(); ++i) {
        const double d = std::hypot(c.waypoints[i].lat_value - c.waypoints[i - 1].lat_value,
                                    c.waypoints[i].lon_value - c.waypoints[i - 1].lon_value);
        if (d < kArrivalUnits) {
            char b[320];
            // Dividing by 600000 gives minutes, and a minute of latitude is about 1852 m: a leg of
            // 6000 units is reported as 18.5 m.
            std::snprintf(b, sizeof b,
                          "the leg from waypoint %zu to %zu is %.0f position units (%.1f m north), shorter than the "
                          "arrival radius of %.0f: the firmware could count %zu reached on arriving at %zu",
                          i - 1, i, d, d / 600000 * 1852, kArrivalUnits, i, i - 1);
            throw CourseError(w.at(given[i].line) + b);
        }
    }
    return c;
}

// Makes a source name fit for a C string literal: quotes and backslashes get a backslash, and
// control characters, among them the newline that would break the literal, become '?'. Bytes above
// 127 pass unchanged.
std::string escaped(const std::string &s)
{
    std::string r;
    for (char ch : s) {
        const unsigned char u = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') r += '\\';
        r += u < 32 || u == 127 ? '?' : ch;
    }
    return r;
}

// One line, for the comment and the record.
std::string one_line(const std::string &s)
{
    // A newline in a file name would otherwise end the comment early in the header, or shift the
    // lines parse_course_record expects.
    std::string r = s;
    for (char &ch : r) {
        if (static_cast<unsigned char>(ch) < 32 || ch == 127) ch = '?';
    }
    return r;
}

}  // namespace

// The size test keeps front and back off an empty list and stops a single waypoint from counting
// as a loop.
bool Course::loops() const { return waypoints.size() > 1 && waypoints.front() == waypoints.back(); }

bool Course::same_table(const Course &o) const
{
    return lat_deg == o.lat_deg && lon_deg == o.lon_deg && waypoints == o.waypoints;
}

// For 45.5, -75.25 north is 27300000, which splits into 45 degrees and 300000, so the value is
// 18000000; west gives 75 and 9000000. Rounding before the split lets 45.99999999 become 46
// degrees and 0 minutes, not 45 degrees and 60 minutes.
Placed place(double lat, double lon)
{
    // Ten-thousandths of a minute from the equator and from Greenwich
    // (west), rounded once; the whole degrees are what lies before them.
    const long long north = std::llround(lat * kTenThousandthsPerDegree);
    const long long west = std::llround(-lon * kTenThousandthsPerDegree);
    const long long d = kTenThousandthsPerDegree;
    return {static_cast<int>(north / d), static_cast<int>(west / d),
            {static_cast<int>(north % d * 60), static_cast<int>(west % d * 60)}};
}

// Picks the reader by the first text after an optional byte order mark and whitespace, then
// applies make_course's rules to either result. The file's extension plays no part.
Course parse_course(const std::string &text, const std::string &name)
{
    const Where w{name};
    std::size_t start = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    std::vector<std::string> notes;
    std::vector<Given> given;
    // Only the name is matched here, so that another version reaches read_qgc and gets its more
    // exact message.
    if (text.compare(start, 7, "QGC WPL") == 0) {
        given = read_qgc(text, start, w, notes);
    } else if (start < text.size() && text[start] == '<') {
        // Given the text from its very beginning, not from start, so that offsets turn into the
        // file's own line numbers.
        given = read_gpx(text, w);
    } else {
        throw CourseError(name + " is neither GPX nor a QGC WPL mission");
    }
    Course c = make_course(given, w);
    // Attached last because make_course builds a new Course and knows nothing of the skipped rows.
    c.notes = std::move(notes);
    return c;
}

Course read_course(const std::string &path) { return parse_course(read_whole(path), path); }

// Writes the header as text that must compile: the source name goes through one_line for the
// comment and through escaped for the macro.
std::string course_table_text(const Course &c)
{
    std::ostringstream o;
    const std::string which = c.source == Course().source ? "the built-in course" : "the course of " + one_line(c.source);
    o << "// The waypoint table main assigns, and the index it holds at once the\n"
         "// course is done: "
      << which << ", " << c.lat_deg << " N " << c.lon_deg
      << " W.\n"
         "// tools/course_table.cpp writes this header for a course file (cmake\n"
         "// -DVNX_COURSE=FILE); nav/course/course_table.h is what it writes for\n"
         "// the built-in course. Positions are minutes past the whole degrees\n"
         "// x 600000, north (xpt) and west (ypt).\n"
         "#pragma once\n\n"
         "#define COURSE_SOURCE \""
      << escaped(c.source) << "\"\n#define COURSE_LAT_DEG " << c.lat_deg << "\n#define COURSE_LON_DEG " << c.lon_deg
      << "\n\n// Last entry the table sets: the index holds there once the course is done.\n"
         "static const int lastPoint = "
      << c.last()
      << ";\n\n"
         "// In main's frame, into float xpt[32], ypt[32].\n"
         "#define COURSE_TABLE(xpt, ypt) \\\n    do { \\\n";
    // Each assignment line ends in a backslash to carry the macro on; the closing line after the
    // loop has none, which ends it.
    for (std::size_t i = 0; i < c.waypoints.size(); ++i) {
        o << "        xpt[" << i << "] = " << c.waypoints[i].lat_value << "; ypt[" << i
          << "] = " << c.waypoints[i].lon_value << "; \\\n";
    }
    o << "    } while (0)\n";
    return o.str();
}

// Plain lines: a version, the source, the degrees, then one latitude and longitude pair per
// waypoint. Notes are left out, so they do not survive the round trip.
std::string course_record(const Course &c)
{
    std::ostringstream o;
    o << "vnx course 1\nsource " << one_line(c.source) << "\ndegrees " << c.lat_deg << ' ' << c.lon_deg << '\n';
    for (const Waypoint &w : c.waypoints) o << w.lat_value << ' ' << w.lon_value << '\n';
    return o.str();
}

// Reads the lines in the order course_record writes them, so a change to either function needs the
// same change in the other.
std::optional<Course> parse_course_record(const std::string &text)
{
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != "vnx course 1") return std::nullopt;
    Course c;
    if (!std::getline(in, line) || line.rfind("source ", 0) != 0) return std::nullopt;
    // Takes the rest of the line after the seven characters of "source ", so names with spaces
    // come back whole.
    c.source = line.substr(7);
    if (!std::getline(in, line)) return std::nullopt;
    std::istringstream deg(line);
    std::string word;
    if (!(deg >> word >> c.lat_deg >> c.lon_deg) || word != "degrees") return std::nullopt;
    while (std::getline(in, line)) {
        std::istringstream row(line);
        Waypoint w{};
        // A blank line has no numbers and so makes the whole record invalid.
        if (!(row >> w.lat_value >> w.lon_value)) return std::nullopt;
        c.waypoints.push_back(w);
    }
    // Only the number of waypoints is checked again; leg lengths and value ranges are taken as
    // recorded.
    if (c.waypoints.size() < 2 || c.waypoints.size() > kMaxWaypoints) return std::nullopt;
    return c;
}

}  // namespace harness
