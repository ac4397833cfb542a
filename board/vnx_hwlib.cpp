// Board library: serial variables, software serial, pulse timing and edge
// counting, all timed by busy-waiting on T0TC (one count per microsecond).
#include "vnx_hwlib.h"

#include "ISR.h"
#include "lpc_regs.h"
#include "varnex.h"
#include "wait.h"

int SERbauds[17] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 19200};
int lastBitTime;
unsigned char lastSERpin = 255;
int SERINtimeout = 500000;

char *Clist;
unsigned char pb_cnt;
unsigned char pb_j;
int pb_val;

// Pin numbers with a port 0 line behind them for the software serial.
static inline int isSerialPortPin(int pin) { return pin >= 0 && pin <= 15; }
static inline int isBoardPin(int pin) { return pin >= 0 && pin <= 23; }

// 1,000,000 / rate rounded to the nearest microsecond, halves up; a rate of
// 0 (none set) gives 0.
static int bitTime(int rate)
{
    if (rate == 0) {
        return 0;
    }
    // The quotient of 2000000 / rate, which rounds toward zero, by the
    // unsigned divide with the sign put back: the image then needs only the
    // library's unsigned division, which printf takes anyway.
    uint32_t magnitude = rate < 0 ? 0u - (uint32_t)rate : (uint32_t)rate;
    int q = (int)(2000000u / magnitude);
    if (rate < 0) {
        q = -q;
    }
    return (q + 1) / 2;
}

void WAIT(int time)
{
    if (time <= 0) {
        return;
    }
    uint32_t start = T0TC;
    uint32_t w = (uint32_t)time * 1000u;
    WAIT_ELAPSED(start, w);
}

int recv_byte(int pin, int posTrue)
{
    if (pin > 15) {
        return uart0Getch();
    }
    if (pin < 0) {
        return -1;
    }
    uint32_t m = (uint32_t)gpioPinMap[pin];
    IODIR = IODIR & ~m;
    if (pin != lastSERpin) {
        lastBitTime = bitTime(SERbauds[pin]);
    }

    uint32_t idle = posTrue ? m : 0;
    uint32_t start = T0TC;
    // Both limits count from the same start: first the line must be idle
    // (the rest of a character still on it), then a start bit must begin.
    WAIT_PIN_IS(m, idle, start, ((uint32_t)SERINtimeout >> 3), return -1);
    WAIT_PIN_LEAVES(m, idle, start, (uint32_t)SERINtimeout, return -1);

    unsigned old = disableIRQ();
    uint32_t b = (uint32_t)lastBitTime;
    uint32_t t0 = T0TC;
    WAIT_ELAPSED(t0 - 1, b >> 1);
    uint32_t s = T0TC;  // middle of the start bit
    int chr = 0;
    for (int i = 0; i < 8; ++i) {
        chr >>= 1;
        // Each deadline is the previous one plus a bit time, so polling
        // delays never add up over a character.
        WAIT_ELAPSED(s, b);
        if (IOPIN & m) {
            chr |= 0x80;
        }
        s += b;
    }
    restoreIRQ(old);

    if (!posTrue) {
        chr ^= 0xFF;
    }
    return chr;
}

void xmit_byte(int pin, int posTrue, int chr)
{
    if (pin == 16) {
        uart0Putch((char)(chr & 0xFF));
        return;
    }
    if (!isSerialPortPin(pin)) {
        return;
    }
    uint32_t m = (uint32_t)gpioPinMap[pin];
    if (pin != lastSERpin) {
        lastBitTime = bitTime(SERbauds[pin]);
    }
    // Start bit 0, data bits 1..8, two stop bits 9..10; bits of chr above
    // bit 7 fall on the stop bits or beyond and change nothing sent.
    uint32_t frame = ((uint32_t)chr << 1) | 0x600u;

    unsigned old = disableIRQ();
    // Idle level before the pin becomes an output, so it never glitches.
    if (posTrue) {
        IOSET = m;
    } else {
        IOCLR = m;
    }
    IODIR = IODIR | m;

    uint32_t t = T0TC;
    if (!posTrue) {
        frame = ~frame;
    }
    for (int i = 0; i < 11; ++i) {
        if (frame & 1) {
            IOSET = m;
        } else {
            IOCLR = m;
        }
        WAIT_ELAPSED(t, (uint32_t)lastBitTime);
        t += (uint32_t)lastBitTime;
        frame >>= 1;
    }
    restoreIRQ(old);
}

void setHW0baud(int baud)
{
    if (baud == SERbauds[16]) {
        return;
    }
    // Only rates whose divisor fits the latch (1..65535) are programmed.
    if (baud <= 0 || baud > 1875000) {
        return;
    }
    uint32_t q = 15000000u / (8u * (uint32_t)baud);
    uint32_t divisor = (q + 1) >> 1;
    if (divisor < 1 || divisor > 65535) {
        return;
    }

    SERbauds[16] = baud;
    U0IER = 0;
    WAIT(1);
    (void)(uint32_t)U0IIR;
    (void)(uint32_t)U0RBR;
    (void)(uint32_t)U0LSR;
    uart0SetDivisor(divisor, UART0_DLM_FIRST);
    U0IER = U0IER_RBR_IE;
}

void initList(unsigned int cnt, char *list)
{
    pb_j = 0;
    pb_cnt = (unsigned char)(cnt & 0xFF);
    Clist = list;
}

int readList(void)
{
    if (pb_j == pb_cnt) {
        return 0;
    }
    pb_val = (unsigned char)*Clist++;
    ++pb_j;
    return 1;
}

int saveList(int val)
{
    *Clist++ = (char)(val & 0xFF);
    pb_j = (unsigned char)(pb_j + 1);
    return pb_j < pb_cnt ? 1 : 0;
}

// The console's rate is SERbauds[16], written only when the UART is
// actually reprogrammed.
static void setSerialRate(int pin, int baud)
{
    if (pin > 15) {
        setHW0baud(baud);
    } else {
        SERbauds[pin] = baud;
    }
}

void SERIN(int pin, int baud, int posTrue, int cnt, char *list)
{
    if (pin < 0 || pin > 16) {
        return;
    }
    initList((unsigned int)cnt, list);
    setSerialRate(pin, baud);
    // A list of no elements (a count of 0 modulo 256) receives nothing.
    if (pb_cnt != 0) {
        for (;;) {
            int v = recv_byte(pin, posTrue);
            if (v < 0) {
                saveList(-1);  // 0xFF marks the time-out
                break;
            }
            if (!saveList(v)) {
                break;
            }
        }
    }
    lastSERpin = 255;
}

void SEROUT(int pin, int baud, int posTrue, int cnt, char *list)
{
    if (pin < 0 || pin > 16) {
        return;
    }
    initList((unsigned int)cnt, list);
    setSerialRate(pin, baud);
    while (readList() > 0) {
        xmit_byte(pin, posTrue, pb_val);
    }
    lastSERpin = 255;
}

int PULSIN(int pin, int state)
{
    if (!isBoardPin(pin)) {
        return 0;
    }
    uint32_t m = (uint32_t)gpioPinMap[pin];
    IODIR = IODIR & ~m;
    uint32_t idle = state ? 0 : m;

    // A pulse already under way is skipped, never measured in part.
    uint32_t s0 = T0TC;
    WAIT_PIN_IS(m, idle, s0, 1000000u, return 0);
    uint32_t s1 = T0TC;
    WAIT_PIN_LEAVES(m, idle, s1, 1000000u, return 0);
    // The time limit is tested before the level in each pass.
    uint32_t s2 = T0TC;
    WAIT_TIME_OR_PIN(s2, 999999u, m, idle);
    uint32_t width = T0TC - s2;
    return width <= 999999u ? (int)width : 0;
}

int COUNT(int pin, int duration)
{
    // The window must fit 32 bits of microseconds.
    if (!isBoardPin(pin) || duration < 0 || duration > 4294967) {
        return 0;
    }
    uint32_t w = (uint32_t)duration * 1000u;
    uint32_t m = (uint32_t)gpioPinMap[pin];
    IODIR = IODIR & ~m;
    uint32_t prev = IOPIN & m;
    uint32_t start = T0TC;
    uint32_t n = 0;
    COUNT_CHANGES(m, prev, start, w, n);
    return (int)((n + 1) >> 1);
}

int do_str2num(char *str, char useHex)
{
    // Unsigned accumulation: the value wraps in 32 bits, as on the chip.
    uint32_t digits = 0;
    int signbit = 1;
    int number_started = 0;
    int hex = (useHex & 0xFF) != 0;

    for (; *str; ++str) {
        char c = *str;
        if (c == '$') {
            hex = 1;
        } else if (c == '-') {
            signbit = -1;
        } else if (c >= '0' && c <= '9') {
            digits = digits * (hex ? 16u : 10u) + (uint32_t)(c - '0');
            number_started = 1;
        } else if (hex && c >= 'A' && c <= 'F') {
            digits = digits * 16u + (uint32_t)(c - 'A' + 10);
            number_started = 1;
        } else if (hex && c >= 'a' && c <= 'f') {
            digits = digits * 16u + (uint32_t)(c - 'a' + 10);
            number_started = 1;
        } else if (number_started) {
            break;
        }
    }
    return (int)(digits * (uint32_t)signbit);
}
