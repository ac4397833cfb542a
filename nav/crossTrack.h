// Guidance: distance and bearing to the current waypoint, arrival, and the
// heading error with the direction of the shorter turn.
#ifndef CROSSTRACK_H
#define CROSSTRACK_H

int crossTrack(float heading, float xLat, float yLon, int xpt, int ypt, int ptCnt);
int getTurnDir(void);
int getCrossTrackError(void);
int getDesiredHeading(void);
int getDistance(void);

#endif
