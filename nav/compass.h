// Compass: heading from the width of its high pulse, 100 us per degree.
#ifndef COMPASS_H
#define COMPASS_H

void initCompass(void);
int getCompassHeading(void);

#endif
