// Guidance on the plane of position values: x grows with latitude, y with
// longitude, angles run from +x toward +y in whole degrees.
#include "crossTrack.h"

#include <math.h>

static float distance;
static float dHead;
static float ctErr;
static int turnDir;

// The whole-degree bearing of (x, y) off the axes (or of the waypoint
// itself, where nothing is found and the search ends at 360).
static float bearingSearch(float x, float y)
{
    const float radToDeg = 57.29578f;
    float theta;
    if (x < 0.0f && y > 0.0f) {
        theta = 90.0f;
    } else if (x < 0.0f && y < 0.0f) {
        theta = 180.0f;
    } else if (x > 0.0f && y < 0.0f) {
        theta = 270.0f;
    } else {
        theta = 0.0f;
    }

    // Whole-degree search for tan(t) <= r <= tan(t + 1). Near the poles of
    // the tangent the search would leave its quadrant (or find nothing);
    // those directions take the degree next to the pole instead.
    double r = (double)(y / x);
    float start = theta;
    if (start == 90.0f && r < tan((double)(91.0f / radToDeg))) {
        theta = 90.0f;
    } else if (start == 180.0f && r > tan((double)(269.0f / radToDeg))) {
        theta = 269.0f;
    } else if (start == 0.0f && x > 0.0f && r > tan((double)(90.0f / radToDeg))) {
        theta = 89.0f;
    } else {
        while (theta < 360.0f) {
            double lo = tan((double)(theta / radToDeg));
            if (lo <= r) {
                double hi = tan((double)((theta + 1.0f) / radToDeg));
                if (hi >= r) {
                    break;
                }
            }
            theta = theta + 1.0f;
        }
    }
    return theta;
}

int crossTrack(float heading, float xLat, float yLon, int xpt, int ypt, int ptCnt)
{
    float x = (float)xpt - xLat;
    float y = (float)ypt - yLon;
    float theta;

    distance = (float)sqrt((double)(x * x + y * y));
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
