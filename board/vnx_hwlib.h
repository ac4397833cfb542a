// Board services for the application: pin tables, serial variables, and the
// serial, pulse and timing services built on the microsecond time base
// (Timer 0's free-running counter T0TC).
#ifndef VNX_HWLIB_H
#define VNX_HWLIB_H

#include <stdint.h>

// Board pin n (0..23) is the port 0 line whose single-bit mask is
// gpioPinMap[n]. For the serial services pin numbers from 16 up name the
// console UART instead.
extern const int gpioPinMap[];

// Rate of the software serial line on board pins 0..15; entry 16 is the rate
// the console UART is programmed for. 0 means no rate set.
extern int SERbauds[];
extern int lastBitTime;             // bit time (us) last computed
extern unsigned char lastSERpin;    // pin lastBitTime belongs to; 255 = none
extern int SERINtimeout;            // receive time limit (us)

void init_varnex(void);

int recv_byte(int pin, int posTrue);
void xmit_byte(int pin, int posTrue, int chr);
void SERIN(int pin, int baud, int posTrue, int cnt, char *list);
void SEROUT(int pin, int baud, int posTrue, int cnt, char *list);
void setHW0baud(int baud);

void initList(unsigned int cnt, char *list);
int readList(void);
int saveList(int val);
extern char *Clist;
extern unsigned char pb_cnt;
extern unsigned char pb_j;
extern int pb_val;

int PULSIN(int pin, int state);
int COUNT(int pin, int duration);
void WAIT(int time);

int do_str2num(char *str, char useHex);

// Pin operations on a board pin's port 0 mask.
#include "lpc_regs.h"
static inline void pinInput(int pin)  { IODIR = IODIR & ~(uint32_t)gpioPinMap[pin]; }
static inline void pinOutput(int pin) { IODIR = IODIR | (uint32_t)gpioPinMap[pin]; }
static inline void pinHigh(int pin)   { IOSET = (uint32_t)gpioPinMap[pin]; }
static inline void pinLow(int pin)    { IOCLR = (uint32_t)gpioPinMap[pin]; }
static inline int pinRead(int pin)    { return (IOPIN & (uint32_t)gpioPinMap[pin]) != 0; }

#endif
