// Interrupt entries, exception handlers and the status-register functions.
// The entries, the handler endings and the status-register access are the
// processor-specific part: on the chip they are ARM code, in the host build
// the host binding plays the processor.
#include "ISR.h"

#include "lpc_regs.h"
#include "printf.h"
#include "varnex.h"

uint32_t save_regs[6];

// Messages, then the handler's ending: stop for good, or start again from
// the reset vector. lr is the return address the exception left in its
// mode's link register.
static void loopForever(void);
static void softRestart(void);

static void haltWith(const char *message)
{
    puts((char *)message);
    loopForever();
}

static void restartWith(const char *format, uint32_t lr)
{
    save_regs[0] = lr;
    printf(format, save_regs[0]);
    softRestart();
}

extern "C" {
void fiqReport(void) { haltWith("Fast Int\r"); }
void swiReport(void) { haltWith("Software Int\r"); }
void undefReport(uint32_t lr) { restartWith("Undefined routine %x\n", lr); }
void pabtReport(uint32_t lr) { restartWith("Prefetch Abort %x\n", lr); }
void dabtReport(uint32_t lr) { restartWith("Data Abort %x\n", lr); }
}

#if defined(VNX_HOST)

#define IRQ_ENTRY

unsigned __get_cpsr(void) { return vnx_host::cpsr_read(); }
void __set_cpsr(unsigned val) { vnx_host::cpsr_write(val); }

static void loopForever(void) { vnx_host::halt(); }
static void softRestart(void) { vnx_host::soft_restart(); }

void FIQ_Routine(void) { fiqReport(); }
void SWI_Routine(void) { swiReport(); }
void UNDEF_Routine(void) { undefReport(vnx_host::exception_lr()); }
void PAbt_Routine(void) { pabtReport(vnx_host::exception_lr()); }
void DAbt_Routine(void) { dabtReport(vnx_host::exception_lr()); }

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

static void loopForever(void)
{
    // In the handler's mode with IRQ masked: nothing runs again.
    for (;;) {
    }
}

static void softRestart(void)
{
    __asm__ volatile("mov pc, #0");
    __builtin_unreachable();
}

// Entered from the vector table in the exception's own mode: save what a
// called routine may change, with fp and lr, on that mode's stack, and hand
// lr to the report, which never returns.
#define EXCEPTION_ENTRY(name, report)                                  \
    void __attribute__((naked)) name(void)                             \
    {                                                                  \
        __asm__ volatile("stmfd sp!, {r0-r3, fp, r12, lr}\n\t"         \
                         "mov r0, lr\n\t"                              \
                         "bl " #report "\n\t"                          \
                         "b .\n");                                     \
    }

EXCEPTION_ENTRY(FIQ_Routine, fiqReport)
EXCEPTION_ENTRY(SWI_Routine, swiReport)
EXCEPTION_ENTRY(UNDEF_Routine, undefReport)
EXCEPTION_ENTRY(PAbt_Routine, pabtReport)
EXCEPTION_ENTRY(DAbt_Routine, dabtReport)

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
