// Compass: heading from the width of its high pulse, 100 us per degree.
#ifndef COMPASS_H
#define COMPASS_H

void initCompass(void);
int getCompassHeading(void);
// The heading a pulse of widthUs microseconds gives (0 .. 999999, as
// PULSIN measures; 0 without a pulse).
int headingOfWidth(int widthUs);

#endif
