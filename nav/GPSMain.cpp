// The guidance loop: position from the GPS, heading from the compass,
// guidance against the current waypoint, steering output and a report on
// the console, for ever.
#include "GPS.h"
#include "compass.h"
#include "course_table.h"
#include "crossTrack.h"
#include "encoder.h"
#include "gpsOut.h"
#include "printf.h"
#include "vnx_hwlib.h"

// Waits for a field: searches the window at hand, then new ones, for as long
// as it takes.
static void waitForField(char *dim, int comDel, char p1, char p2)
{
    while (!getDim(dim, comDel, p1, p2)) {
        getGPSString();
    }
}

int main(void)
{
    init_varnex();
    puts((char *)"Now we are talking!\n");

    char tim[sBuff];
    char lat[sBuff];
    char lon[sBuff];
    char fix[sBuff];
    char sat[sBuff];
    const int comDelTim = 1;
    const int comDelLat = 2;
    const int comDelLon = 4;
    const int comDelFix = 6;
    const int comDelSat = 7;
    char G = 'G';
    char A = 'A';

    float xpt[32];
    float ypt[32];
    // The course this firmware is built for (course_table.h: the default,
    // or one generated from a course file), entries 0..lastPoint.
    COURSE_TABLE(xpt, ypt);

    initGps();
    initCompass();
    initGpsOut();
    int ptCnt = 0;

    for (;;) {
        getGPSString();
        if (!getDim(lat, comDelLat, G, A)) {
            continue;
        }
        puts((char *)"xpt[] = ");
        printf("%d", castDim(lat));
        puts((char *)";");

        waitForField(lon, comDelLon, G, A);
        puts((char *)" ypt[] = ");
        printf("%d", castDim(lon));
        puts((char *)";\n//");

        puts(lat);
        puts((char *)"' N, ");
        puts(lon);
        puts((char *)"' W\n");

        int heading = getCompassHeading();
        int xLat = castDim(lat);
        int yLon = castDim(lon);
        ptCnt = crossTrack(heading, xLat, yLon, xpt[ptCnt], ypt[ptCnt], ptCnt);
        if (ptCnt > lastPoint) {
            ptCnt = lastPoint;
        }
        gpsOut(getCrossTrackError(), getTurnDir());

        waitForField(tim, comDelTim, G, A);
        puts((char *)"time: ");
        puts(tim);
        puts((char *)"\n");

        waitForField(fix, comDelFix, G, A);
        puts((char *)"position fix: ");
        puts(fix);
        puts((char *)"\n");

        waitForField(sat, comDelSat, G, A);
        puts((char *)"satelites used: ");
        puts(sat);
        puts((char *)"\n");

        puts((char *)"\nencoder counts: ");
        printf("%d", getEncoderCounts());
        puts((char *)"\ntotal counts: ");
        printf("%d", getTotalEncoderCounts());
        puts((char *)"\npoint count: ");
        printf("%d", ptCnt);
        printf("\ndesired heading: %d \n", getDesiredHeading());
        printf("present heading: %d \n", getCompassHeading());
        printf("distance in fractional minutes: %d \n", getDistance());
        printf("crosstrack error: %d \n", getCrossTrackError());
        if (getTurnDir() == 1) {
            printf("turn direction: left or %d ", getTurnDir());
        } else {
            printf("turn direction: right or %d", getTurnDir());
        }
        puts((char *)"\n************************\n");
    }
}
