// A course: the waypoint table the firmware steers, as whole degrees and
// position values, read from a course file (GPX or QGC WPL) or compiled in.
// The same reader makes the table a firmware is built with (tools/
// course_table.cpp, at configure time), so a file is either refused in both
// places or turned into the same values in both.
//
// What the firmware can represent limits what a course may be: every
// position lies within one whole degree of latitude and of longitude (its
// table and its reports hold minutes past the degree), north and west (it
// labels every position N and W, and its angles turn toward growing
// latitude and longitude values), 2 to 32 waypoints (its table), and no
// leg shorter than the arrival radius (the waypoint after would count as
// reached on arrival at the one before).
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "contract.h"
#include "world/course.h"

namespace harness {

inline constexpr std::size_t kMaxWaypoints = 32;  // the firmware's table

struct Course {
    std::string source = "built-in";  // or the file it was read from
    int lat_deg = 45, lon_deg = 75;   // whole degrees, north and west
    std::vector<Waypoint> waypoints;  // position values
    // What the reader passed over and a user may want to know (QGC WPL rows
    // of other commands), one line each with the file and line.
    std::vector<std::string> notes;

    // The index the firmware holds at once done.
    int last() const { return static_cast<int>(waypoints.size()) - 1; }
    // Whether the last waypoint is the first again.
    bool loops() const;
    // Same degrees and waypoint values; where it came from does not count.
    bool same_table(const Course &o) const;
};

// The table compiled into this build's firmware (harness/builtin_course.cpp
// goes with the firmware library it describes).
const Course &builtin_course();
// The table a firmware built without a course file steers
// (nav/course/course_table.h).
const Course &default_course();

// The Course a course_table.h describes, from its macros' values (inline:
// builtin_course.cpp goes with the firmware library, below the harness).
inline Course course_of_table(const char *source, int lat_deg, int lon_deg, const float *xpt, const float *ypt,
                              int last)
{
    Course c;
    c.source = source;
    c.lat_deg = lat_deg;
    c.lon_deg = lon_deg;
    // The table's floats hold whole multiples of 60 exactly.
    for (int i = 0; i <= last; ++i) c.waypoints.push_back({static_cast<int>(xpt[i]), static_cast<int>(ypt[i])});
    return c;
}

struct CourseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A GPX 1.1 file (its first route, else its waypoints) or a QGC WPL 110
// mission (the home row, then the waypoint rows), told by its content.
// CourseError, naming the file (and line) and why, for anything the
// firmware cannot steer.
Course read_course(const std::string &path);
// The same from text, `name` standing for the file in messages.
Course parse_course(const std::string &text, const std::string &name);

// A position in decimal degrees (north and east positive) as whole degrees
// north and west and a position value: minutes past the degree x 600000,
// rounded to the nearest ten-thousandth of a minute (so a multiple of 60,
// exact in the firmware's single-precision table).
struct Placed {
    int lat_deg, lon_deg;
    Waypoint value;
};
Placed place(double lat, double lon);

// The header nav/GPSMain.cpp includes for a course: the table as main
// assigns it, its last index, the degrees and the source. The checked-in
// default (nav/course/course_table.h) is this text for default_course().
std::string course_table_text(const Course &c);
// What an ELF image built from a course carries about it (section
// kCourseSection), and back; nullopt when the text is not such a record.
inline constexpr const char *kCourseSection = ".vnx.course";
std::string course_record(const Course &c);
std::optional<Course> parse_course_record(const std::string &text);

// The map of the course: waypoint 0 at the origin, flat at its degrees.
sim::Geo course_map(const Course &c);
sim::Point waypoint_point(const Course &c, std::size_t i);

// What course an image's firmware steers, when the image says: an ELF with
// a course section is the course it holds, an ELF without one the default
// table; a raw binary or HEX file cannot tell (nullopt), nor can a file
// that is no readable image (the run reports that on its own).
std::optional<Course> image_course(const std::string &image_path);

}  // namespace harness
