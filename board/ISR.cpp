// Interrupt entries, exception handlers and the status-register functions.
// The entries, the handler endings and the status-register access are the
// processor-specific part: on the chip they are ARM code, in the host build
// the host binding plays the processor.
#include "ISR.h"

#include "lpc_regs.h"
#include "printf.h"
#include "varnex.h"

uint32_t save_regs[6];

#if defined(VNX_HOST)

#define IRQ_ENTRY

unsigned __get_cpsr(void) { return vnx_host::cpsr_read(); }
void __set_cpsr(unsigned val) { vnx_host::cpsr_write(val); }

static uint32_t exceptionReturnAddress(void) { return vnx_host::exception_lr(); }
static void loopForever(void) { vnx_host::halt(); }
static void softRestart(void) { vnx_host::soft_restart(); }

#else

#define IRQ_ENTRY __attribute__((interrupt("IRQ")))

unsigned __get_cpsr(void)
{
    unsigned r;
    __asm__ volatile("mrs %0, cpsr" : "=r"(r));
    return r;
}

void __set_cpsr(unsigned val)
{
    // Flags and control bytes only: the status and extension bytes are
    // reserved on this core.
    __asm__ volatile("msr cpsr_fc, %0" : : "r"(val) : "memory", "cc");
}

static inline uint32_t exceptionReturnAddress(void)
{
    uint32_t lr;
    __asm__ volatile("mov %0, lr" : "=r"(lr));
    return lr;
}

static void loopForever(void)
{
    for (;;) {
    }
}

static void softRestart(void)
{
    // Jump to the reset vector in the current mode, IRQ still masked.
    __asm__ volatile("mov pc, #0");
    for (;;) {
    }
}

#endif

unsigned disableIRQ(void)
{
    unsigned cpsr = __get_cpsr();
    __set_cpsr(cpsr | I_BIT);
    return cpsr;
}

unsigned enableIRQ(void)
{
    unsigned cpsr = __get_cpsr();
    __set_cpsr(cpsr & ~(unsigned)I_BIT);
    return cpsr;
}

unsigned restoreIRQ(unsigned oldCPSR)
{
    unsigned cpsr = __get_cpsr();
    __set_cpsr((cpsr & ~(unsigned)I_BIT) | (oldCPSR & I_BIT));
    return cpsr;
}

void IRQ_ENTRY uart0ISR(void) { doUart0Stuff(); }
void IRQ_ENTRY RTC_ISR(void) { doRTCStuff(); }

void FIQ_Routine(void)
{
    puts((char *)"Fast Int\r");
    loopForever();
}

void SWI_Routine(void)
{
    puts((char *)"Software Int\r");
    loopForever();
}

static void reportAndRestart(const char *format)
{
    printf(format, save_regs[0]);
    softRestart();
}

void UNDEF_Routine(void)
{
    save_regs[0] = exceptionReturnAddress();
    reportAndRestart("Undefined routine %x\n");
}

void PAbt_Routine(void)
{
    save_regs[0] = exceptionReturnAddress();
    reportAndRestart("Prefetch Abort %x\n");
}

void DAbt_Routine(void)
{
    save_regs[0] = exceptionReturnAddress();
    reportAndRestart("Data Abort %x\n");
}
