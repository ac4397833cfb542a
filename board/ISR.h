// Interrupt entries, exception handlers and the status-register functions.
#ifndef ISR_H
#define ISR_H

#include <stdint.h>

#define MODE_USR 0x10
#define MODE_FIQ 0x11
#define MODE_IRQ 0x12
#define MODE_SVC 0x13
#define MODE_ABT 0x17
#define MODE_UND 0x1B
#define MODE_SYS 0x1F
#define I_BIT 0x80
#define F_BIT 0x40

void uart0ISR(void);
void RTC_ISR(void);

// Exception handlers: named by the vector table, so with C linkage.
extern "C" {
void FIQ_Routine(void);
void SWI_Routine(void);
void UNDEF_Routine(void);
void PAbt_Routine(void);
void DAbt_Routine(void);
}

extern uint32_t save_regs[6];

unsigned __get_cpsr(void);
void __set_cpsr(unsigned val);
unsigned enableIRQ(void);
unsigned disableIRQ(void);
unsigned restoreIRQ(unsigned oldCPSR);

#endif
