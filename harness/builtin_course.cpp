// The table this build's firmware steers: the very header nav/GPSMain.cpp
// includes, found where the firmware library finds it (its course's
// generated table, or the default). It is compiled into that library, so
// every program holds the table of the firmware it runs.
#include "course.h"
#include "course_table.h"

namespace harness {

const Course &builtin_course()
{
    static const Course course = [] {
        float xpt[kMaxWaypoints], ypt[kMaxWaypoints];
        COURSE_TABLE(xpt, ypt);
        return course_of_table(COURSE_SOURCE, COURSE_LAT_DEG, COURSE_LON_DEG, xpt, ypt, lastPoint);
    }();
    return course;
}

}  // namespace harness
