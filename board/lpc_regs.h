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

#define PLLSTAT_PLOCK (1u << 10)

// ---- Pin connect block ---------------------------------------------------
#define PINSEL0 MMIO32(0xE002C000u)
#define PINSEL1 MMIO32(0xE002C004u)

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

// Interrupt sources, chip numbering.
#define VIC_SRC_UART0 6
#define VIC_SRC_RTC   13

#endif
