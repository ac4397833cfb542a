#include "compass.h"

#include "vnx_hwlib.h"

const int pulseInPin = 6;

void initCompass(void)
{
    pinInput(pulseInPin);
}

int headingOfWidth(int widthUs)
{
    // No pulse measures 0 and reads as 373. The difference is a whole
    // number, so its magnitude in ints is the one a double's fabs gives.
    int d = widthUs / 100 - 373;
    return d < 0 ? -d : d;
}

int getCompassHeading(void)
{
    return headingOfWidth(PULSIN(pulseInPin, 1));
}
