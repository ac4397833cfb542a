// Host build only: what a register name turns into when there is no chip.
// The proxy forwards each read and write to the simulated chip through the
// host binding (sim/chip/host_cpu.cpp), which also charges the access time
// to the simulated clock and takes pending interrupts, as the processor would.
#ifndef HOST_MMIO_H
#define HOST_MMIO_H

#include <stdint.h>

namespace vnx_host {

uint32_t read32(uint32_t addr);
void write32(uint32_t addr, uint32_t value);

// A routine address that fits a 32-bit vector register; the binding maps it
// back to the routine when the interrupt controller hands it out.
uint32_t code_address(void (*fn)(void));

// Simulated program status register.
uint32_t cpsr_read(void);
void cpsr_write(uint32_t value);

// What the processor does for an exception handler: the return address it
// left in the mode's link register, and the two ways a handler ends.
uint32_t exception_lr(void);
[[noreturn]] void halt(void);
[[noreturn]] void soft_restart(void);

// The board services' poll loops (wait.h), made by the binding with the
// same reads at the same moments as the loops on the chip.
void wait_elapsed(uint32_t start, uint32_t w);
int wait_pin(uint32_t mask, uint32_t level, int until_equal, uint32_t start, uint32_t limit);
void wait_time_or_pin(uint32_t start, uint32_t limit, uint32_t mask, uint32_t level);
uint32_t count_changes(uint32_t mask, uint32_t prev, uint32_t start, uint32_t w);
void wait_bits_set(uint32_t addr, uint32_t mask);

struct Reg {
    uint32_t addr;
    operator uint32_t() const { return read32(addr); }
    const Reg &operator=(uint32_t v) const { write32(addr, v); return *this; }
    const Reg &operator=(const Reg &other) const { write32(addr, (uint32_t)other); return *this; }
    const Reg &operator|=(uint32_t v) const { write32(addr, read32(addr) | v); return *this; }
    const Reg &operator&=(uint32_t v) const { write32(addr, read32(addr) & v); return *this; }
    const Reg &operator^=(uint32_t v) const { write32(addr, read32(addr) ^ v); return *this; }
};

}  // namespace vnx_host

#endif
