// Guidance on the plane of position values: x grows with latitude, y with
// longitude, angles run from +x toward +y in whole degrees.
#include "crossTrack.h"

#include <math.h>

#include "tanTable.h"

static float distance;
static float dHead;
static float ctErr;
static int turnDir;

// The whole-degree bearing of (x, y) off the axes (or of the waypoint
// itself, where nothing is found and the search ends at 360).
//
// The search compares against tan at whole degrees only: its angle starts
// at 0, 90, 180 or 270 and steps by one degree, and the pole checks use 90,
// 91 and 269. Those 361 doubles are read from tanOfDegree, made by the
// chip's own tan (tanTable.cpp tells how), so every comparison and every
// bearing is what calling tan gave, without the 8 KB the double-precision
// tangent and its argument reduction take in flash.
static float bearingSearch(float x, float y)
{
    int d;
    if (x < 0.0f && y > 0.0f) {
        d = 90;
    } else if (x < 0.0f && y < 0.0f) {
        d = 180;
    } else if (x > 0.0f && y < 0.0f) {
        d = 270;
    } else {
        d = 0;
    }

    // Whole-degree search for tan(d) <= r <= tan(d + 1). Near the poles of
    // the tangent the search would leave its quadrant (or find nothing);
    // those directions take the degree next to the pole instead.
    double r = (double)(y / x);
    int start = d;
    if (start == 90 && r < tanOfDegree[91]) {
        d = 90;
    } else if (start == 180 && r > tanOfDegree[269]) {
        d = 269;
    } else if (start == 0 && x > 0.0f && r > tanOfDegree[90]) {
        d = 89;
    } else {
        // d + 1 stays within the table: the loop ends before d reaches 360.
        while (d < 360) {
            if (tanOfDegree[d] <= r && tanOfDegree[d + 1] >= r) {
                break;
            }
            d = d + 1;
        }
    }
    return (float)d;
}

int crossTrack(float heading, float xLat, float yLon, int xpt, int ypt, int ptCnt)
{
    float x = (float)xpt - xLat;
    float y = (float)ypt - yLon;
    float theta;

    // The float root is the double root rounded to float: a double carries
    // more than twice a float's precision and two bits more, so rounding
    // the correctly rounded double root once more gives the correctly
    // rounded float root (held against the library's double sqrt on the
    // emulator, tests/test_libm.cpp).
    distance = sqrtf(x * x + y * y);
    if (distance < 8000.0f) {
        ptCnt = ptCnt + 1;
    }

    if (y == 0.0f && x != 0.0f) {
        // On an axis the bearing is exact; the search below would divide
        // by zero or look for the tangent's pole.
        theta = x > 0.0f ? 0.0f : 180.0f;
    } else if (x == 0.0f && y != 0.0f) {
        theta = y > 0.0f ? 90.0f : 270.0f;
    } else {
        theta = bearingSearch(x, y);
    }
    dHead = theta;

    // Compass headings can exceed 360 (373 without a pulse, more for long
    // pulses): whole turns come off first, so the error stays a real turn.
    float e = theta - heading;
    while (e > 360.0f) {
        e = e - 360.0f;
    }
    while (e < -360.0f) {
        e = e + 360.0f;
    }
    float a = fabsf(e);

    if (e <= -180.0f) {
        turnDir = 1;
    } else if (e >= 180.0f) {
        turnDir = 0;
    } else if (e < 0.0f) {
        turnDir = 0;
    } else if (e > 0.0f) {
        turnDir = 1;
    }
    ctErr = a < 180.0f ? a : 360.0f - a;
    return ptCnt;
}

int getTurnDir(void) { return turnDir; }
int getCrossTrackError(void) { return (int)ctErr; }
int getDesiredHeading(void) { return (int)dHead; }
int getDistance(void) { return (int)distance; }
