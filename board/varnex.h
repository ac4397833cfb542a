// Board initialisation and the console UART driver.
#ifndef VARNEX_H
#define VARNEX_H

void init_varnex(void);
void doRTCStuff(void);

// Console UART0: polled transmit, interrupt-driven receive into a ring.
void uart0Setup(void);
void doUart0Stuff(void);
int uart0Getch(void);
void uart0Putch(char ch);
void uart0Puts(char *string);

// One slot of the ring always stays free so that full and empty differ:
// it holds at most 255 unread bytes.
extern char uart0_rx_buffer[256];
extern volatile int uart0_rx_insert_idx;
extern volatile int uart0_rx_extract_idx;

#endif
