#include "gpsOut.h"

#include "vnx_hwlib.h"

const int outBaudrate = 9600;
const int dataOut = 3;
const int leftRight = 4;

void initGpsOut(void)
{
    // Directions before levels.
    pinOutput(dataOut);
    pinOutput(leftRight);
    pinLow(dataOut);
    pinLow(leftRight);
    SERbauds[dataOut] = outBaudrate;
}

void gpsOut(int cTrackError, int direction)
{
    int v = cTrackError;
    if (v > 55) {
        v = 55;
    }
    // The level holds from before the first frame until the next call.
    if (direction) {
        pinHigh(leftRight);
    } else {
        pinLow(leftRight);
    }
    for (int i = 0; i < 50; ++i) {
        xmit_byte(dataOut, 1, v);
    }
}
