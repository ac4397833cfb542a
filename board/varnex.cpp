// Board initialisation, board pin table and the console UART driver.
#include "varnex.h"

#include "ISR.h"
#include "lpc_regs.h"
#include "vnx_hwlib.h"
#include "wait.h"

// Board pin -> port 0 bit mask. Pins 16..23 are also AD0.0..AD0.7 in
// channel order.
const int gpioPinMap[24] = {
    0x00000200, 0x00000100, 0x40000000, 0x00200000,  // 0..3:   P0.9  P0.8  P0.30 P0.21
    0x00100000, 0x20000000, 0x00000010, 0x00000020,  // 4..7:   P0.20 P0.29 P0.4  P0.5
    0x00000040, 0x00000080, 0x00002000, 0x00080000,  // 8..11:  P0.6  P0.7  P0.13 P0.19
    0x00040000, 0x00020000, 0x00010000, 0x00008000,  // 12..15: P0.18 P0.17 P0.16 P0.15
    0x00400000, 0x00800000, 0x01000000, 0x00000400,  // 16..19: P0.22 P0.23 P0.24 P0.10
    0x00000800, 0x00001000, 0x02000000, 0x04000000,  // 20..23: P0.11 P0.12 P0.25 P0.26
};

static void pllFeed(void)
{
    // Both writes must be consecutive bus cycles for the PLL to accept them.
    PLLFEED = PLLFEED_FIRST;
    PLLFEED = PLLFEED_SECOND;
}

void init_varnex(void)
{
    // 1. Every board pin (and P0.14) an input; P0.0-3, P0.27, P0.28 and
    //    P0.31 keep their direction.
    IODIR = IODIR & ((1u << 0) | (1u << 1) | (1u << 2) | (1u << 3) | (1u << 27) | (1u << 28) | (1u << 31));

    // 2. PLL: M = 3, P = 2 -> 60 MHz core, 240 MHz oscillator.
    PLLCFG = PLLCFG_MSEL(3) | PLLCFG_PSEL_P2;
    PLLCON = PLLCON_PLLE;
    pllFeed();
    WAIT_BITS_SET(PLLSTAT, PLLSTAT_PLOCK);
    PLLCON = PLLCON_PLLE | PLLCON_PLLC;
    pllFeed();

    // 3. Memory accelerator: timing first, while it is still off.
    MAMTIM = MAMTIM_CYCLES(3);
    MAMCR = MAMCR_FULL;

    // 4. Peripheral clock = core / 4 = 15 MHz.
    VPBDIV = VPBDIV_CCLK_DIV4;

    // 5. Exception vectors from flash.
    MEMMAP = MEMMAP_USER_FLASH;

    // 6. Interrupt controller: all off, all IRQ, unvectored -> UNDEF_Routine.
    VICIntEnClr = VIC_ALL_SOURCES;
    VICIntSelect = 0;
    VICDefVectAddr = CODE_ADDR(UNDEF_Routine);

    // 7. Console UART0, 19200 8N1, receive interrupt in vector slot 0.
    uart0Setup();

    // 8. Timer 1: milliseconds from 0.
    T1PR = 14999;
    T1TC = 0;
    T1TCR = TCR_COUNTER_ENABLE;

    // 9. Timer 0: microseconds, free-running; its count is not cleared.
    T0PR = 14;
    T0TCR = TCR_COUNTER_ENABLE;

    // 10. RTC prescaler for a 32,768 Hz reference from the 15 MHz clock,
    //     PREFRAC from PREINT as the register holds it.
    PREINT = 456;
    PREFRAC = 14967232 - 32768 * PREINT;

    // 11.
    AD0STAT = 0;

    // 12. Board pins 16..23 to their analogue function (AD0.0..AD0.7).
    PINSEL1 = PINSEL1 | PINSEL1_P0_22_AD0_0 | PINSEL1_P0_23_AD0_1 | PINSEL1_P0_24_AD0_2 | PINSEL1_P0_25_AD0_6 |
              PINSEL1_P0_26_AD0_7;
    PINSEL0 = PINSEL0 | PINSEL0_P0_10_AD0_3 | PINSEL0_P0_11_AD0_4 | PINSEL0_P0_12_AD0_5;

    // 13. RTC in vector slot 1; its source stays disabled until a sleep.
    VICVectAddr1 = CODE_ADDR(RTC_ISR);
    VICVectCntl1 = VICVectCntl_IRQSLOT_EN | VIC_SRC_RTC;

    // 14. RTC: no increment interrupts, alarm on sec/min/hour/doy/year,
    //     clock running from its own 32.768 kHz oscillator.
    CIIR = 0;
    AMR = AMR_AMRDOM | AMR_AMRDOW | AMR_AMRMON;
    CCR = CCR_CLKEN | CCR_CLKSRC;

    // 15. Only now may interrupts be taken.
    enableIRQ();
}

void doRTCStuff(void)
{
    PCON = 0;                               // end the idle request
    T0TCR = TCR_COUNTER_ENABLE;             // time base counts again
    VICIntEnable = 1u << VIC_SRC_UART0;     // console receive back on
    VICIntEnClr = 1u << VIC_SRC_RTC;        // RTC off
    ILR = ILR_RTCCIF | ILR_RTCALF;          // clear increment and alarm flags
    VICVectAddr = 0;                        // end of interrupt
}

// ---- Console UART0 -----------------------------------------------------------

char uart0_rx_buffer[256];
volatile int uart0_rx_insert_idx;
volatile int uart0_rx_extract_idx;

void uart0Setup(void)
{
    // P0.0 = TXD0, P0.1 = RXD0.
    PINSEL0 = (PINSEL0 & ~(PINSEL_MASK(0) | PINSEL_MASK(1))) | PINSEL0_P0_0_TXD0 | PINSEL0_P0_1_RXD0;

    U0IER = 0;
    // Reading these clears whatever condition is pending.
    (void)(uint32_t)U0IIR;
    (void)(uint32_t)U0RBR;
    (void)(uint32_t)U0LSR;

    // 15 MHz / (16 x 49) = 19132 baud, 8N1.
    uart0SetDivisor(49, UART0_DLL_FIRST);

    // FIFOs on, receive trigger at 8 characters; their contents are kept.
    U0FCR = U0FCR_FIFO_ENABLE | U0FCR_RX_TRIGGER_8;

    VICIntEnable = 1u << VIC_SRC_UART0;
    VICVectCntl0 = VICVectCntl_IRQSLOT_EN | VIC_SRC_UART0;
    VICVectAddr0 = CODE_ADDR(uart0ISR);

    uart0_rx_insert_idx = 0;
    uart0_rx_extract_idx = 0;

    // Receive data available, which brings the character time-out with it.
    U0IER = U0IER_RBR_IE;
}

void doUart0Stuff(void)
{
    int extract = uart0_rx_extract_idx;
    int insert = uart0_rx_insert_idx;

    for (;;) {
        uint32_t iid = U0IIR;
        if (iid & U0IIR_INTSTATUS) {
            break;  // no interrupt pending
        }
        switch (iid & U0IIR_INTID_MASK) {
        case U0IIR_INTID_RDA:  // receive data available
        case U0IIR_INTID_CTI:  // character time-out
            do {
                int next = (insert + 1) & 0xFF;
                uart0_rx_buffer[insert] = (char)U0RBR;
                // A full ring keeps its unread bytes: the new byte sits in the
                // free slot and the next one overwrites it.
                if (next != extract) {
                    insert = next;
                }
            } while (U0LSR & U0LSR_RDR);
            break;
        case U0IIR_INTID_RLS:  // receive line status
            (void)(uint32_t)U0LSR;
            break;
        default:
            (void)(uint32_t)U0LSR;
            (void)(uint32_t)U0RBR;
            break;
        }
    }
    uart0_rx_insert_idx = insert;
    VICVectAddr = 0;
}

int uart0Getch(void)
{
    int extract = uart0_rx_extract_idx;
    if (extract == uart0_rx_insert_idx) {
        return -1;
    }
    int ch = (unsigned char)uart0_rx_buffer[extract];
    uart0_rx_extract_idx = (extract + 1) & 0xFF;
    return ch;
}

void uart0Putch(char ch)
{
    WAIT_BITS_SET(U0LSR, U0LSR_THRE);
    U0THR = (unsigned char)ch;
}

void uart0Puts(char *string)
{
    while (*string) {
        uart0Putch(*string++);
    }
}
