// The host binding: plays the processor for the host build of the firmware.
// Register reads and writes of the firmware arrive here (board/host_mmio.h),
// each charged the core's cycles of a poll pass plus what the peripheral bus
// adds to the access (sim::MemTiming, by VPBDIV), so that busy-waits advance
// simulated time; after each access, and after each write of the status
// register, a pending IRQ is taken when CPSR's I bit is clear: the routine
// that VICVectAddr names is called in IRQ mode with IRQ masked, and the
// status register is restored when it returns.
//
// The board services' poll loops (board/wait.h) arrive here whole. Each is
// run read by read as the loop would make them, except that passes which
// cannot read anything new are counted instead of made: the clock and the
// access count move as if they had been, up to the first of the next
// event, the stop rule's deadline, the loop's own time limit and the next
// change of the pins it watches. Interrupts, events and the stop rule thus
// come at the very access they would come at pass by pass.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

#include "chip/chip.h"
#include "chip/cpu_modes.h"
#include "chip/stop_rule.h"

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
    // The core's cycles charged per register access: a load or store plus
    // the compare and branch of the loop around it, the shape of nearly
    // every access the firmware makes (polling T0TC, IOPIN, U0LSR, PLLSTAT);
    // the peripheral bus's clocks come on top. Busy-waits therefore poll
    // about as often as on the chip.
    static constexpr unsigned kDefaultAccessCycles = 8;

    static constexpr std::uint32_t kModeMask = cpu::kModeMask, kModeIrq = cpu::kIrq, kModeSys = cpu::kSystem;
    static constexpr std::uint32_t kIBit = cpu::kIBit, kFBit = cpu::kFBit;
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

    // Asked after an access when an event has run or its deadline has come:
    // when it answers true, RunStopped unwinds the firmware back to whoever
    // called it.
    void stop_when(StopRule rule) { stop_.set(std::move(rule)); }
    // Off: every poll loop runs pass by pass (for comparisons).
    void set_warp(bool on) { warp_ = on; }
    bool warp() const { return warp_; }

    // The board services' poll loops; what each pass reads is in board/wait.h.
    void wait_elapsed(std::uint32_t start, std::uint32_t w);
    bool wait_pin(std::uint32_t mask, std::uint32_t level, bool until_equal, std::uint32_t start, std::uint32_t limit);
    void wait_time_or_pin(std::uint32_t start, std::uint32_t limit, std::uint32_t mask, std::uint32_t level);
    std::uint32_t count_changes(std::uint32_t mask, std::uint32_t prev, std::uint32_t start, std::uint32_t w);
    void wait_bits_set(std::uint32_t addr, std::uint32_t mask);
    // Each taken IRQ, with the vector address it was handed.
    void on_irq(std::function<void(std::uint32_t vector)> f) { irq_hooks_.push_back(std::move(f)); }

    Chip &chip() { return chip_; }
    unsigned access_cycles() const { return access_cycles_; }

private:
    // After every access: the stop rule when it is due, then the interrupts,
    // which most accesses find masked or not requested.
    void after_access()
    {
        if (stop_.due() && stop_.ask()) throw RunStopped();
        if (!in_irq_entry_ && !(cpsr_ & kIBit) && irq_requested()) take_interrupts();
    }
    void take_interrupts();
    // VIC's IRQ line, worked out again only when it may have moved: after
    // an event, a change of clock speed or a bus access that may move it.
    bool irq_requested();
    void idle();
    // Counts the passes (of `reads` reads each) that can be passed over,
    // and moves the clock over them. The timer is the `timer_read`-th read
    // of a pass (0: none), and the loop ends at the first pass at which
    // T0TC - start >= threshold; `pins` are the port bits it watches.
    std::uint64_t pass_over(unsigned reads, unsigned timer_read, std::uint32_t start, std::uint64_t threshold,
                            std::uint32_t pins);
    std::uint32_t pins_now(std::uint32_t mask);

    Chip &chip_;
    unsigned access_cycles_;
    std::uint32_t cpsr_ = kResetCpsr;
    std::uint32_t exception_lr_ = 0;
    bool in_irq_entry_ = false;
    std::uint64_t lines_seen_changes_ = UINT64_MAX, lines_seen_moves_ = UINT64_MAX;
    bool irq_cached_ = false;
    std::vector<void (*)()> routines_;
    std::map<void (*)(), std::uint32_t> tokens_;
    StopCheck stop_{chip_.clock};
    bool warp_ = true;
    std::vector<std::function<void(std::uint32_t)>> irq_hooks_;
};

}  // namespace sim
