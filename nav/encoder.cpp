#include "encoder.h"

#include "vnx_hwlib.h"

const int countsInPin = 8;

static int counts;
static int totalCounts;

void initEncoder(void)
{
    totalCounts = 0;
    counts = 0;
}

int getEncoderCounts(void)
{
    counts = COUNT(countsInPin, 1000);
    // The total stops at the largest int rather than wrapping negative.
    if (counts > 0x7FFFFFFF - totalCounts) {
        totalCounts = 0x7FFFFFFF;
    } else {
        totalCounts = totalCounts + counts;
    }
    return counts;
}

int getTotalEncoderCounts(void)
{
    return totalCounts;
}
