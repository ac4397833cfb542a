// The double-precision functions the guidance used to call, as the arm
// build's own math library computes them, for the tests and the tool that
// hold the firmware's replacements against them (tests/test_libm.cpp,
// tools/tangent_table.cpp). It runs on the emulator from reset and leaves
// its results in probeResults when main returns.
#include <math.h>
#include <stdint.h>

extern "C" {
// Nothing here raises an exception; a vector that is taken rests there,
// which the emulator reports as a halt before the results are complete.
void UNDEF_Routine(void) { for (;;) {} }
void SWI_Routine(void) { for (;;) {} }
void PAbt_Routine(void) { for (;;) {} }
void DAbt_Routine(void) { for (;;) {} }
void FIQ_Routine(void) { for (;;) {} }
}

const int degrees = 361;

struct ProbeResults {
    uint32_t done;             // kDone once every figure below is in
    uint32_t rootCases;        // inputs of the square root compared
    uint32_t rootMismatches;   // of which sqrtf and the double root rounded to float differ
    uint32_t firstMismatch;    // the first such input's bits
    uint32_t rootNans;         // NaN inputs, to which both give a NaN (not always the same bits)
    double tangents[degrees];  // tan of the bearing search's angle d, d = 0..360
};

const uint32_t kDone = 0x600DF00D;

ProbeResults probeResults;

// The degree-to-radian divisor and the arguments exactly as the bearing
// search formed them: a float angle divided by a float, then widened.
static volatile float radToDeg = 57.29578f;

static uint32_t bitsOf(float f)
{
    union {
        float f;
        uint32_t u;
    } v;
    v.f = f;
    return v.u;
}

static float floatOf(uint32_t u)
{
    union {
        float f;
        uint32_t u;
    } v;
    v.u = u;
    return v.f;
}

// Every exponent, with mantissas at both ends and in between: the rounding
// of the root depends on the mantissa's low bits, its range on the exponent.
// The guidance's argument is a sum of squares of differences of whole
// numbers: never negative, never a NaN. A NaN needs only to stay one.
static void compareRoots(void)
{
    static const uint32_t ends[] = {0, 1, 2, 3, 0x3FFFFF, 0x400000, 0x400001, 0x7FFFFD, 0x7FFFFE, 0x7FFFFF};
    const int nEnds = sizeof ends / sizeof ends[0];
    const int perExponent = 128;
    uint32_t seed = 12345;
    for (uint32_t e = 0; e < 256; e++) {
        for (int k = 0; k < perExponent; k++) {
            uint32_t m;
            if (k < nEnds) {
                m = ends[k];
            } else {
                seed = seed * 1664525u + 1013904223u;
                m = seed >> 9;
            }
            float v = floatOf((e << 23) | m);
            float a = sqrtf(v);
            float b = (float)sqrt((double)v);
            if (e == 255 && m != 0) {
                if (a != a && b != b) {
                    probeResults.rootNans++;
                    probeResults.rootCases++;
                    continue;
                }
            }
            if (bitsOf(a) != bitsOf(b)) {
                if (probeResults.rootMismatches == 0) {
                    probeResults.firstMismatch = (e << 23) | m;
                }
                probeResults.rootMismatches++;
            }
            probeResults.rootCases++;
        }
    }
}

int main(void)
{
    for (int d = 0; d < degrees; d++) {
        float theta = (float)d;
        probeResults.tangents[d] = tan((double)(theta / radToDeg));
    }
    compareRoots();
    probeResults.done = kDone;
    return 0;
}
