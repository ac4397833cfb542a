// The waypoint table main assigns, and the index it holds at once the
// course is done: the built-in course, 45 N 75 W.
// tools/course_table.cpp writes this header for a course file (cmake
// -DVNX_COURSE=FILE); nav/course/course_table.h is what it writes for
// the built-in course. Positions are minutes past the whole degrees
// x 600000, north (xpt) and west (ypt).
#pragma once

#define COURSE_SOURCE "built-in"
#define COURSE_LAT_DEG 45
#define COURSE_LON_DEG 75

// Last entry the table sets: the index holds there once the course is done.
static const int lastPoint = 10;

// In main's frame, into float xpt[32], ypt[32].
#define COURSE_TABLE(xpt, ypt) \
    do { \
        xpt[0] = 1187400; ypt[0] = 3083400; \
        xpt[1] = 1182000; ypt[1] = 3074400; \
        xpt[2] = 1175400; ypt[2] = 3069600; \
        xpt[3] = 1168200; ypt[3] = 3067800; \
        xpt[4] = 1159800; ypt[4] = 3067200; \
        xpt[5] = 1146000; ypt[5] = 3067200; \
        xpt[6] = 1140000; ypt[6] = 3051600; \
        xpt[7] = 1134600; ypt[7] = 3034800; \
        xpt[8] = 1131600; ypt[8] = 3020400; \
        xpt[9] = 1122000; ypt[9] = 3009600; \
        xpt[10] = 1187400; ypt[10] = 3083400; \
    } while (0)
