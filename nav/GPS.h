// GPS reader: captures windows of the receiver's NMEA stream and takes the
// fields of GGA sentences out of them.
#ifndef GPS_H
#define GPS_H

const int buff = 256;   // characters in the sentence buffer
const int sBuff = 16;   // characters in a field buffer

void initGps(void);
void getGPSString(void);
int getDim(char *dim, int comDel, char p1, char p2);
int castDim(char *dim);

// The window of the latest capture; printable characters or NUL.
extern char str[buff];

#endif
