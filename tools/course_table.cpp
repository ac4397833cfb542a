// course_table COURSE TABLE RECORD: the firmware's waypoint table for a
// course file, as the configure step asks for it (cmake/course_table.cmake).
// The course is read as navsim reads it; TABLE gets the header
// nav/GPSMain.cpp includes and RECORD what the image carries about its
// course, each written only when it changes, so that a configure run again
// rebuilds nothing. A file the firmware cannot steer: the reader's message
// on standard error, exit code 1, nothing written. Rows passed over (QGC
// WPL commands other than waypoints) are told on standard output.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "course.h"

namespace {

bool write_if_changed(const std::string &path, const std::string &text)
{
    {
        std::ifstream in(path, std::ios::binary);
        if (in && std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) == text) return true;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: course_table COURSE_FILE TABLE_HEADER RECORD\n");
        return 2;
    }
    harness::Course course;
    try {
        course = harness::read_course(argv[1]);
    } catch (const harness::CourseError &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    for (const std::string &n : course.notes) std::printf("%s\n", n.c_str());
    for (const auto &[path, text] : {std::pair<std::string, std::string>{argv[2], harness::course_table_text(course)},
                                     std::pair<std::string, std::string>{argv[3], harness::course_record(course)}}) {
        if (!write_if_changed(path, text)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
