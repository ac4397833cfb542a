// The waits of the board services: every busy wait polls T0TC (one count
// per microsecond), a pin of port 0 or a status register through one of
// these. On the chip each is the plain poll loop written below. In the host
// build the binding makes the very same reads in the same order, pass by
// pass as the loop would, and moves the clock over the passes that cannot
// see anything change, so a wait costs the simulation what happens during it,
// not its length.
//
// They are macros so that the chip's code is exactly the loop written at
// the place of use: an inline function would let the compiler order and
// allocate the same loop differently.
#ifndef WAIT_H
#define WAIT_H

#include <stdint.h>

#include "lpc_regs.h"

#if defined(VNX_HOST)

#define WAIT_ELAPSED(start, w) vnx_host::wait_elapsed((start), (w))
#define WAIT_PIN_IS(m, level, start, limit, on_timeout)                \
    do {                                                               \
        if (!vnx_host::wait_pin((m), (level), 1, (start), (limit))) { \
            on_timeout;                                                \
        }                                                              \
    } while (0)
#define WAIT_PIN_LEAVES(m, level, start, limit, on_timeout)            \
    do {                                                               \
        if (!vnx_host::wait_pin((m), (level), 0, (start), (limit))) { \
            on_timeout;                                                \
        }                                                              \
    } while (0)
#define WAIT_TIME_OR_PIN(start, limit, m, level) vnx_host::wait_time_or_pin((start), (limit), (m), (level))
#define COUNT_CHANGES(m, prev, start, w, n) ((n) = vnx_host::count_changes((m), (prev), (start), (w)))
#define WAIT_BITS_SET(reg, mask) vnx_host::wait_bits_set(REG_ADDR(reg), (mask))

#else

// Until T0TC - start >= w. A pass: T0TC.
#define WAIT_ELAPSED(start, w)                       \
    do {                                             \
        while ((uint32_t)(T0TC - (start)) < (w)) {   \
        }                                            \
    } while (0)

// Until IOPIN AND m equals `level`; on_timeout runs once T0TC - start >
// limit. A pass: IOPIN, then T0TC.
#define WAIT_PIN_IS(m, level, start, limit, on_timeout)     \
    do {                                                    \
        while ((IOPIN & (m)) != (level)) {                  \
            if ((uint32_t)(T0TC - (start)) > (limit)) {     \
                on_timeout;                                 \
            }                                               \
        }                                                   \
    } while (0)

// Until IOPIN AND m differs from `level`; on_timeout as above.
#define WAIT_PIN_LEAVES(m, level, start, limit, on_timeout) \
    do {                                                    \
        while ((IOPIN & (m)) == (level)) {                  \
            if ((uint32_t)(T0TC - (start)) > (limit)) {     \
                on_timeout;                                 \
            }                                               \
        }                                                   \
    } while (0)

// Until T0TC - start > limit or IOPIN AND m equals `level`, the time tested
// first. A pass: T0TC, then IOPIN.
#define WAIT_TIME_OR_PIN(start, limit, m, level)            \
    do {                                                    \
        for (;;) {                                          \
            if ((uint32_t)(T0TC - (start)) > (limit)) {     \
                break;                                      \
            }                                               \
            if ((IOPIN & (m)) == (level)) {                 \
                break;                                      \
            }                                               \
        }                                                   \
    } while (0)

// Adds to n the changes of IOPIN AND m seen while T0TC - start < w,
// starting from the level prev. A pass: T0TC, then IOPIN.
#define COUNT_CHANGES(m, prev, start, w, n)                 \
    do {                                                    \
        while ((uint32_t)(T0TC - (start)) < (w)) {          \
            uint32_t cur = IOPIN & (m);                     \
            if (cur != (prev)) {                            \
                ++(n);                                      \
            }                                               \
            (prev) = cur;                                   \
        }                                                   \
    } while (0)

// Until a bit of mask reads 1 in the register. A pass: the register.
#define WAIT_BITS_SET(reg, mask)                            \
    do {                                                    \
        while (((reg) & (mask)) == 0) {                     \
        }                                                   \
    } while (0)

#endif

#endif
