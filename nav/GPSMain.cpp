// The guidance loop: position from the GPS, heading from the compass,
// guidance against the current waypoint, steering output and a report on
// the console, for ever.
#include "GPS.h"
#include "compass.h"
#include "crossTrack.h"
#include "encoder.h"
#include "gpsOut.h"
#include "printf.h"
#include "vnx_hwlib.h"

// Last entry the table sets: the index holds there once the course is done.
static const int lastPoint = 10;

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
    xpt[0] = 1187400; ypt[0] = 3083400;
    xpt[1] = 1182000; ypt[1] = 3074400;
    xpt[2] = 1175400; ypt[2] = 3069600;
    xpt[3] = 1168200; ypt[3] = 3067800;
    xpt[4] = 1159800; ypt[4] = 3067200;
    xpt[5] = 1146000; ypt[5] = 3067200;
    xpt[6] = 1140000; ypt[6] = 3051600;
    xpt[7] = 1134600; ypt[7] = 3034800;
    xpt[8] = 1131600; ypt[8] = 3020400;
    xpt[9] = 1122000; ypt[9] = 3009600;
    xpt[10] = 1187400; ypt[10] = 3083400;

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
