// Register map of the LPC2103-class chip, as far as this firmware uses it.
// Every register the firmware touches is spelled here, once, at its address
// from the user manual. On the chip a register is a volatile 32-bit access;
// in the host build the same name is a proxy whose reads and writes go to
// the simulated chip, so driver code runs unchanged in tests.
#ifndef LPC_REGS_H
#define LPC_REGS_H

#include <stdint.h>

// A read whose value is not needed is written (void)(uint32_t)REG, which
// reads in both builds (a bare (void)REG would not reach the host proxy).
#if defined(VNX_HOST)
#include "host_mmio.h"
#define MMIO32(addr) (vnx_host::Reg{(uint32_t)(addr)})
// Address of a routine as the interrupt controller holds it.
#define CODE_ADDR(fn) (vnx_host::code_address(fn))
// Address of a register named above.
#define REG_ADDR(reg) ((reg).addr)
#else
#define MMIO32(addr) (*(volatile uint32_t *)(addr))
#define CODE_ADDR(fn) ((uint32_t)(fn))
#define REG_ADDR(reg) ((uint32_t) & (reg))
#endif

// ---- System control block ----------------------------------------------
#define SCB_BASE 0xE01FC000u
#define MAMCR   MMIO32(SCB_BASE + 0x000)
#define MAMTIM  MMIO32(SCB_BASE + 0x004)
#define MEMMAP  MMIO32(SCB_BASE + 0x040)
#define PLLCON  MMIO32(SCB_BASE + 0x080)
#define PLLCFG  MMIO32(SCB_BASE + 0x084)
#define PLLSTAT MMIO32(SCB_BASE + 0x088)
#define PLLFEED MMIO32(SCB_BASE + 0x08C)
#define PCON    MMIO32(SCB_BASE + 0x0C0)
#define PCONP   MMIO32(SCB_BASE + 0x0C4)
#define VPBDIV  MMIO32(SCB_BASE + 0x100)

#define MAMCR_DISABLED 0u
#define MAMCR_PARTIAL  1u
#define MAMCR_FULL     2u
// Fetch cycles of a flash access, 1..7 processor clocks.
#define MAMTIM_CYCLES(n) ((uint32_t)(n))

#define MEMMAP_BOOT_LOADER 0u
#define MEMMAP_USER_FLASH  1u
#define MEMMAP_USER_RAM    2u

#define PLLCON_PLLE (1u << 0)
#define PLLCON_PLLC (1u << 1)

// MSEL holds M - 1; PSEL encodes the divider P = 1, 2, 4, 8.
#define PLLCFG_MSEL(m) ((uint32_t)((m) - 1) << 0)
#define PLLCFG_PSEL_P1 (0u << 5)
#define PLLCFG_PSEL_P2 (1u << 5)
#define PLLCFG_PSEL_P4 (2u << 5)
#define PLLCFG_PSEL_P8 (3u << 5)

#define PLLSTAT_PLOCK (1u << 10)

// The feed sequence that makes PLLCON and PLLCFG take effect.
#define PLLFEED_FIRST  0xAAu
#define PLLFEED_SECOND 0x55u

#define PCON_IDL (1u << 0)
#define PCON_PD  (1u << 1)

// Peripheral clock as a fraction of the processor clock.
#define VPBDIV_CCLK_DIV4 0u
#define VPBDIV_CCLK_DIV1 1u
#define VPBDIV_CCLK_DIV2 2u

// ---- Pin connect block ---------------------------------------------------
#define PINSEL0 MMIO32(0xE002C000u)
#define PINSEL1 MMIO32(0xE002C004u)

// Two bits per pin: P0.0..P0.15 in PINSEL0, P0.16..P0.31 in PINSEL1.
#define PINSEL_FUNC(pin, f) ((uint32_t)(f) << (2 * ((pin) & 15)))
#define PINSEL_MASK(pin)    PINSEL_FUNC(pin, 3)

#define PINSEL0_P0_0_TXD0   PINSEL_FUNC(0, 1)
#define PINSEL0_P0_1_RXD0   PINSEL_FUNC(1, 1)
#define PINSEL0_P0_10_AD0_3 PINSEL_FUNC(10, 3)
#define PINSEL0_P0_11_AD0_4 PINSEL_FUNC(11, 3)
#define PINSEL0_P0_12_AD0_5 PINSEL_FUNC(12, 3)
#define PINSEL1_P0_22_AD0_0 PINSEL_FUNC(22, 3)
#define PINSEL1_P0_23_AD0_1 PINSEL_FUNC(23, 3)
#define PINSEL1_P0_24_AD0_2 PINSEL_FUNC(24, 3)
#define PINSEL1_P0_25_AD0_6 PINSEL_FUNC(25, 3)
#define PINSEL1_P0_26_AD0_7 PINSEL_FUNC(26, 3)

// ---- GPIO port 0 (legacy, VPB) -------------------------------------------
#define GPIO0_BASE 0xE0028000u
#define IOPIN MMIO32(GPIO0_BASE + 0x00)
#define IOSET MMIO32(GPIO0_BASE + 0x04)
#define IODIR MMIO32(GPIO0_BASE + 0x08)
#define IOCLR MMIO32(GPIO0_BASE + 0x0C)

// ---- Timers 0 and 1 --------------------------------------------------------
#define T0_BASE 0xE0004000u
#define T0IR  MMIO32(T0_BASE + 0x00)
#define T0TCR MMIO32(T0_BASE + 0x04)
#define T0TC  MMIO32(T0_BASE + 0x08)
#define T0PR  MMIO32(T0_BASE + 0x0C)
#define T0PC  MMIO32(T0_BASE + 0x10)

#define T1_BASE 0xE0008000u
#define T1IR  MMIO32(T1_BASE + 0x00)
#define T1TCR MMIO32(T1_BASE + 0x04)
#define T1TC  MMIO32(T1_BASE + 0x08)
#define T1PR  MMIO32(T1_BASE + 0x0C)
#define T1PC  MMIO32(T1_BASE + 0x10)

// TCR of either timer.
#define TCR_COUNTER_ENABLE (1u << 0)
#define TCR_COUNTER_RESET  (1u << 1)

// ---- UART0 -------------------------------------------------------------------
// RBR, THR and DLL share offset 0, IER and DLM offset 4; LCR bit 7 (DLAB)
// selects the divisor latch.
#define UART0_BASE 0xE000C000u
#define U0RBR MMIO32(UART0_BASE + 0x00)
#define U0THR MMIO32(UART0_BASE + 0x00)
#define U0DLL MMIO32(UART0_BASE + 0x00)
#define U0IER MMIO32(UART0_BASE + 0x04)
#define U0DLM MMIO32(UART0_BASE + 0x04)
#define U0IIR MMIO32(UART0_BASE + 0x08)
#define U0FCR MMIO32(UART0_BASE + 0x08)
#define U0LCR MMIO32(UART0_BASE + 0x0C)
#define U0LSR MMIO32(UART0_BASE + 0x14)

#define U0IER_RBR_IE  (1u << 0)
#define U0IER_THRE_IE (1u << 1)
#define U0IER_RLS_IE  (1u << 2)

// IntStatus is 1 when nothing is pending; IntId names the highest-priority
// source pending.
#define U0IIR_INTSTATUS  (1u << 0)
#define U0IIR_INTID_MASK (7u << 1)
#define U0IIR_INTID_RLS  (3u << 1)
#define U0IIR_INTID_RDA  (2u << 1)
#define U0IIR_INTID_CTI  (6u << 1)
#define U0IIR_INTID_THRE (1u << 1)

#define U0FCR_FIFO_ENABLE   (1u << 0)
#define U0FCR_RX_FIFO_RESET (1u << 1)
#define U0FCR_TX_FIFO_RESET (1u << 2)
#define U0FCR_RX_TRIGGER_1  (0u << 6)
#define U0FCR_RX_TRIGGER_4  (1u << 6)
#define U0FCR_RX_TRIGGER_8  (2u << 6)
#define U0FCR_RX_TRIGGER_14 (3u << 6)

// 8N1 is an 8-bit word with one stop bit and parity off, both 0.
#define U0LCR_WLS_8BIT (3u << 0)
#define U0LCR_SBS_2BIT (1u << 2)
#define U0LCR_PE       (1u << 3)
#define U0LCR_BC       (1u << 6)
#define U0LCR_DLAB     (1u << 7)

#define U0LSR_RDR  (1u << 0)
#define U0LSR_THRE (1u << 5)
#define U0LSR_TEMT (1u << 6)

// ---- Real-time clock -----------------------------------------------------------
#define RTC_BASE 0xE0024000u
#define ILR     MMIO32(RTC_BASE + 0x00)
#define CCR     MMIO32(RTC_BASE + 0x08)
#define CIIR    MMIO32(RTC_BASE + 0x0C)
#define AMR     MMIO32(RTC_BASE + 0x10)
#define PREINT  MMIO32(RTC_BASE + 0x80)
#define PREFRAC MMIO32(RTC_BASE + 0x84)

#define ILR_RTCCIF (1u << 0)
#define ILR_RTCALF (1u << 1)

#define CCR_CLKEN  (1u << 0)
#define CCR_CTCRST (1u << 1)
#define CCR_CLKSRC (1u << 4)

// A 1 leaves that time field out of the alarm comparison.
#define AMR_AMRSEC  (1u << 0)
#define AMR_AMRMIN  (1u << 1)
#define AMR_AMRHOUR (1u << 2)
#define AMR_AMRDOM  (1u << 3)
#define AMR_AMRDOW  (1u << 4)
#define AMR_AMRDOY  (1u << 5)
#define AMR_AMRMON  (1u << 6)
#define AMR_AMRYEAR (1u << 7)

// ---- A/D converter -------------------------------------------------------------
#define AD0STAT MMIO32(0xE0034030u)

// ---- Vectored interrupt controller ---------------------------------------------
#define VIC_BASE 0xFFFFF000u
#define VICIRQStatus   MMIO32(VIC_BASE + 0x000)
#define VICFIQStatus   MMIO32(VIC_BASE + 0x004)
#define VICRawIntr     MMIO32(VIC_BASE + 0x008)
#define VICIntSelect   MMIO32(VIC_BASE + 0x00C)
#define VICIntEnable   MMIO32(VIC_BASE + 0x010)
#define VICIntEnClr    MMIO32(VIC_BASE + 0x014)
#define VICSoftInt     MMIO32(VIC_BASE + 0x018)
#define VICSoftIntClr  MMIO32(VIC_BASE + 0x01C)
#define VICVectAddr    MMIO32(VIC_BASE + 0x030)
#define VICDefVectAddr MMIO32(VIC_BASE + 0x034)
#define VICVectAddr0   MMIO32(VIC_BASE + 0x100)
#define VICVectAddr1   MMIO32(VIC_BASE + 0x104)
#define VICVectCntl0   MMIO32(VIC_BASE + 0x200)
#define VICVectCntl1   MMIO32(VIC_BASE + 0x204)

// A vector slot serves the source in its low five bits once enabled.
#define VICVectCntl_IRQSLOT_EN (1u << 5)

// Interrupt sources, chip numbering.
#define VIC_SRC_UART0 6
#define VIC_SRC_RTC   13

// Every source at once, for the enable and clear registers.
#define VIC_ALL_SOURCES 0xFFFFFFFFu

#endif
