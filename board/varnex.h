// Board initialisation and the console UART driver.
#ifndef VARNEX_H
#define VARNEX_H

#include <stdint.h>

#include "lpc_regs.h"

void init_varnex(void);
void doRTCStuff(void);

// Console UART0: polled transmit, interrupt-driven receive into a ring.
void uart0Setup(void);
void doUart0Stuff(void);
int uart0Getch(void);
void uart0Putch(char ch);
void uart0Puts(char *string);

// Divisor latch: DLAB opens it, the two divisor bytes, then the line format
// 8N1 closes it. The two callers write the bytes in opposite orders, and each
// keeps its own register sequence: the console set-up DLL first, a rate
// change DLM first.
#define UART0_DLL_FIRST 0
#define UART0_DLM_FIRST 1

static inline void uart0SetDivisor(uint32_t divisor, int order)
{
    U0LCR = U0LCR_DLAB;
    if (order == UART0_DLM_FIRST) {
        U0DLM = divisor >> 8;
        U0DLL = divisor & 0xFF;
    } else {
        U0DLL = divisor & 0xFF;
        U0DLM = divisor >> 8;
    }
    U0LCR = U0LCR_WLS_8BIT;
}

// One slot of the ring always stays free so that full and empty differ:
// it holds at most 255 unread bytes.
extern char uart0_rx_buffer[256];
extern volatile int uart0_rx_insert_idx;
extern volatile int uart0_rx_extract_idx;

#endif
