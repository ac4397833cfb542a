// Board library: serial variables, software serial, pulse timing and edge
// counting, all timed by busy-waiting on T0TC (one count per microsecond).
#include "vnx_hwlib.h"

#include "ISR.h"
#include "lpc_regs.h"
#include "varnex.h"

int SERbauds[17] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 19200};
int lastBitTime;
unsigned char lastSERpin = 255;
int SERINtimeout = 500000;
