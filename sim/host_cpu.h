// The host binding: plays the processor for the host build of the firmware.
// Register reads and writes of the firmware arrive here (board/host_mmio.h),
// each charged a fixed number of CPU cycles, so that busy-waits advance
// simulated time; after each access, and after each write of the status
// register, a pending IRQ is taken when CPSR's I bit is clear: the routine
// that VICVectAddr names is called in IRQ mode with IRQ masked, and the
// status register is restored when it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

#include "chip.h"

namespace sim {

// Thrown through the firmware to end a run; caught by whoever started it.
struct FirmwareHalted : std::runtime_error {
    FirmwareHalted() : std::runtime_error("firmware stopped in an exception handler") {}
};
struct FirmwareRestart : std::runtime_error {
    FirmwareRestart() : std::runtime_error("firmware jumped to the reset vector") {}
};
struct RunStopped : std::runtime_error {
    RunStopped() : std::runtime_error("run stopped") {}
};

class HostCpu {
public:
    // Cycles charged per register access: a load or store over the
    // peripheral bus plus the compare and branch of the loop around it, the
    // shape of nearly every access the firmware makes (polling T0TC, IOPIN,
    // U0LSR, PLLSTAT). Busy-waits therefore poll about as often as on the chip.
    static constexpr unsigned kDefaultAccessCycles = 8;

    static constexpr std::uint32_t kModeMask = 0x1F, kModeIrq = 0x12, kModeSys = 0x1F;
    static constexpr std::uint32_t kIBit = 0x80, kFBit = 0x40;
    // As `main` is entered: System mode, IRQ and FIQ masked.
    static constexpr std::uint32_t kResetCpsr = kModeSys | kIBit | kFBit;

    explicit HostCpu(Chip &chip, unsigned access_cycles = kDefaultAccessCycles);
    ~HostCpu();
    HostCpu(const HostCpu &) = delete;
    HostCpu &operator=(const HostCpu &) = delete;

    // The binding the firmware's registers reach; one per run.
    static HostCpu &current();

    std::uint32_t read32(std::uint32_t addr);
    void write32(std::uint32_t addr, std::uint32_t value);
    std::uint32_t code_address(void (*fn)());
    std::uint32_t cpsr() const { return cpsr_; }
    void set_cpsr(std::uint32_t value);
    std::uint32_t exception_lr() const { return exception_lr_; }

    // Asked every kStopCheckInterval accesses (about 8 us of simulated time):
    // when it answers true, RunStopped unwinds the firmware back to whoever
    // called it.
    static constexpr unsigned kStopCheckInterval = 64;
    void stop_when(std::function<bool()> pred) { stop_ = std::move(pred); }
    // Each taken IRQ, with the vector address it was handed.
    void on_irq(std::function<void(std::uint32_t vector)> f) { irq_hooks_.push_back(std::move(f)); }

    Chip &chip() { return chip_; }
    unsigned access_cycles() const { return access_cycles_; }

private:
    void after_access();
    void take_interrupts();
    void idle();

    Chip &chip_;
    unsigned access_cycles_;
    std::uint32_t cpsr_ = kResetCpsr;
    std::uint32_t exception_lr_ = 0;
    bool in_irq_entry_ = false;
    std::vector<void (*)()> routines_;
    std::map<void (*)(), std::uint32_t> tokens_;
    std::function<bool()> stop_;
    unsigned stop_countdown_ = kStopCheckInterval;
    std::vector<std::function<void(std::uint32_t)>> irq_hooks_;
};

}  // namespace sim
