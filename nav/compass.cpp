#include "compass.h"

#include <math.h>

#include "vnx_hwlib.h"

const int pulseInPin = 6;

void initCompass(void)
{
    pinInput(pulseInPin);
}

int getCompassHeading(void)
{
    // No pulse measures 0 and reads as 373.
    int w = PULSIN(pulseInPin, 1);
    int q = w / 100;
    return (int)fabs((double)(q - 373));
}
