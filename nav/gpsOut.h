// Steering output: the turn direction as a level, the capped heading error
// as a burst of 50 serial frames.
#ifndef GPSOUT_H
#define GPSOUT_H

void initGpsOut(void);
void gpsOut(int cTrackError, int direction);

#endif
