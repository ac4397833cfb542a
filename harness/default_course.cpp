// The table a firmware built without a course file steers, whatever this
// build's own is: what an image without a course record holds.
#include "course.h"
#include "../nav/course/course_table.h"

namespace harness {

const Course &default_course()
{
    static const Course course = [] {
        float xpt[kMaxWaypoints], ypt[kMaxWaypoints];
        COURSE_TABLE(xpt, ypt);
        return course_of_table(COURSE_SOURCE, COURSE_LAT_DEG, COURSE_LON_DEG, xpt, ypt, lastPoint);
    }();
    return course;
}

}  // namespace harness
