#include "chip/host_cpu.h"

#include <algorithm>

#include "host_mmio.h"

namespace sim {

namespace {
HostCpu *g_current = nullptr;

// Routine tokens look like word-aligned flash addresses, so that a vector
// register holding one reads like the chip's.
constexpr std::uint32_t kTokenBase = 0x00001000;

constexpr std::uint32_t kVicVectAddr = block_base::kVic + vic_reg::kVectAddr, kPcon = block_base::kScb + scb_reg::kPcon;
}  // namespace

HostCpu::HostCpu(Chip &chip, unsigned access_cycles) : chip_(chip), access_cycles_(access_cycles)
{
    if (g_current) throw std::logic_error("a host binding is already in place for this run");
    g_current = this;
}

HostCpu::~HostCpu() { g_current = nullptr; }

HostCpu &HostCpu::current()
{
    if (!g_current) throw std::logic_error("firmware touched a register with no simulated board in place");
    return *g_current;
}

std::uint32_t HostCpu::read32(std::uint32_t addr)
{
    chip_.clock.advance(access_cycles_ + chip_.scb.mem_timing().bus_access(addr));
    std::uint32_t v = chip_.read32(addr);
    after_access();
    return v;
}

void HostCpu::write32(std::uint32_t addr, std::uint32_t value)
{
    chip_.clock.advance(access_cycles_ + chip_.scb.mem_timing().bus_access(addr));
    chip_.write32(addr, value);
    if (chip_.scb.pcon() & 1) idle();
    after_access();
}

std::uint32_t HostCpu::code_address(void (*fn)())
{
    auto [it, fresh] = tokens_.try_emplace(fn, 0);
    if (fresh) {
        it->second = kTokenBase + 4 * static_cast<std::uint32_t>(routines_.size());
        routines_.push_back(fn);
    }
    return it->second;
}

void HostCpu::set_cpsr(std::uint32_t value)
{
    // Only the flags (31..24) and control (7..0) bytes are written.
    cpsr_ = (cpsr_ & 0x00FFFF00u) | (value & 0xFF0000FFu);
    after_access();
}

namespace {
constexpr std::uint32_t kT0tc = block_base::kTimer0 + timer_reg::kTc, kIopin = block_base::kGpio + gpio_reg::kIopin;
}  // namespace

std::uint32_t HostCpu::pins_now(std::uint32_t mask) { return chip_.gpio.levels(chip_.clock.now(), mask); }

std::uint64_t HostCpu::pass_over(unsigned reads, unsigned timer_read, std::uint32_t start, std::uint64_t threshold,
                                 std::uint32_t pins)
{
    if (!warp_ || chip_.watched()) return 0;
    Clock &clock = chip_.clock;
    const std::uint64_t c0 = clock.cycles();
    // Every register a poll loop reads is on the peripheral bus.
    const std::uint64_t per_read = access_cycles_ + chip_.scb.mem_timing().vpb_access();
    const std::uint64_t per_pass = std::uint64_t{reads} * per_read;
    // Every read of a counted pass must come before anything can change.
    std::uint64_t bound = std::min(clock.next_event_cycle(), stop_.deadline_cycle());
    if (pins) bound = std::min(bound, clock.cycle_at(chip_.gpio.next_change(pins, clock.now())));
    if (bound <= c0 + per_pass) return 0;
    // The passes are those whose reads all come before `bound`...
    std::uint64_t span = bound - 1 - c0;
    if (timer_read) {
        // ... and, pass p reading the timer at first + (p - 1) x per_pass,
        // whose timer read comes before `hit`, which ends the loop.
        const std::uint64_t hit = chip_.timer0.cycle_when_elapsed(c0, start, threshold);
        const std::uint64_t first = c0 + std::uint64_t{timer_read} * per_read;
        if (hit <= first) return 0;
        if (hit != UINT64_MAX) span = std::min(span, hit - 1 - first + per_pass);
    }
    const std::uint64_t n = span / per_pass;
    if (n) {
        clock.advance(n * per_pass);
        chip_.count_skipped_reads(n * reads);
    }
    return n;
}

void HostCpu::wait_elapsed(std::uint32_t start, std::uint32_t w)
{
    for (;;) {
        pass_over(1, 1, start, w, 0);
        if (static_cast<std::uint32_t>(read32(kT0tc) - start) >= w) return;
    }
}

bool HostCpu::wait_pin(std::uint32_t mask, std::uint32_t level, bool until_equal, std::uint32_t start,
                       std::uint32_t limit)
{
    // Pass: the pin, then the timer.
    for (;;) {
        if (warp_ && ((pins_now(mask) == level) != until_equal)) pass_over(2, 2, start, std::uint64_t{limit} + 1, mask);
        if (((read32(kIopin) & mask) == level) == until_equal) return true;
        if (static_cast<std::uint32_t>(read32(kT0tc) - start) > limit) return false;
    }
}

void HostCpu::wait_time_or_pin(std::uint32_t start, std::uint32_t limit, std::uint32_t mask, std::uint32_t level)
{
    // Pass: the timer, then the pin.
    for (;;) {
        if (warp_ && pins_now(mask) != level) pass_over(2, 1, start, std::uint64_t{limit} + 1, mask);
        if (static_cast<std::uint32_t>(read32(kT0tc) - start) > limit) return;
        if ((read32(kIopin) & mask) == level) return;
    }
}

std::uint32_t HostCpu::count_changes(std::uint32_t mask, std::uint32_t prev, std::uint32_t start, std::uint32_t w)
{
    // Pass: the timer, then the pin; a pass that sees the level it saw
    // last changes nothing.
    std::uint32_t n = 0;
    for (;;) {
        if (warp_ && pins_now(mask) == prev) pass_over(2, 1, start, w, mask);
        if (static_cast<std::uint32_t>(read32(kT0tc) - start) >= w) return n;
        std::uint32_t cur = read32(kIopin) & mask;
        if (cur != prev) ++n;
        prev = cur;
    }
}

void HostCpu::wait_bits_set(std::uint32_t addr, std::uint32_t mask)
{
    for (;;) {
        if (warp_) {
            if (auto v = chip_.peek_steady(addr); v && !(*v & mask)) pass_over(1, 0, 0, 0, 0);
        }
        if (read32(addr) & mask) return;
    }
}

bool HostCpu::irq_requested()
{
    if (lines_seen_changes_ != chip_.clock.changes() || lines_seen_moves_ != chip_.line_moves()) {
        lines_seen_changes_ = chip_.clock.changes();
        lines_seen_moves_ = chip_.line_moves();
        irq_cached_ = chip_.vic.irq_line();
    }
    return irq_cached_;
}

void HostCpu::take_interrupts()
{
    if (in_irq_entry_) return;
    while (!(cpsr_ & kIBit) && irq_requested()) {
        std::uint32_t saved = cpsr_;
        cpsr_ = (cpsr_ & ~(kModeMask | cpu::kTBit)) | kModeIrq | kIBit;
        // The IRQ vector loads the PC from VICVectAddr.
        in_irq_entry_ = true;
        chip_.clock.advance(access_cycles_);
        std::uint32_t vector = chip_.read32(kVicVectAddr);
        in_irq_entry_ = false;
        // No code address on the host: handlers that report the return
        // address see 4, the reset vector's successor.
        exception_lr_ = 4;
        for (auto &h : irq_hooks_) h(vector);
        std::uint32_t index = (vector - kTokenBase) / 4;
        if (vector < kTokenBase || (vector - kTokenBase) % 4 || index >= routines_.size()) {
            throw BusError("IRQ taken, but VICVectAddr holds " + hex32(vector) + ", which names no routine", kVicVectAddr);
        }
        routines_[index]();
        cpsr_ = saved;  // the return from the interrupt restores the status register
    }
}

void HostCpu::idle()
{
    // Power-down idle: the core stops until an enabled interrupt arrives.
    while (!chip_.vic.irq_line() && !chip_.vic.fiq_line()) {
        Picos next = chip_.clock.next_event();
        if (next == UINT64_MAX) throw BusError("processor idles with nothing left to wake it", kPcon);
        chip_.clock.advance_to(next);
        if (stop_.due() && stop_.ask()) throw RunStopped();
    }
    chip_.scb.clear_idle();
}

}  // namespace sim

// ---- what the firmware's host build links against ------------------------

namespace vnx_host {

uint32_t read32(uint32_t addr) { return sim::HostCpu::current().read32(addr); }
void write32(uint32_t addr, uint32_t value) { sim::HostCpu::current().write32(addr, value); }
uint32_t code_address(void (*fn)(void)) { return sim::HostCpu::current().code_address(fn); }
uint32_t cpsr_read(void) { return sim::HostCpu::current().cpsr(); }
void cpsr_write(uint32_t value) { sim::HostCpu::current().set_cpsr(value); }
uint32_t exception_lr(void) { return sim::HostCpu::current().exception_lr(); }
void halt(void) { throw sim::FirmwareHalted(); }
void wait_elapsed(uint32_t start, uint32_t w) { sim::HostCpu::current().wait_elapsed(start, w); }
int wait_pin(uint32_t mask, uint32_t level, int until_equal, uint32_t start, uint32_t limit)
{
    return sim::HostCpu::current().wait_pin(mask, level, until_equal != 0, start, limit) ? 1 : 0;
}
void wait_time_or_pin(uint32_t start, uint32_t limit, uint32_t mask, uint32_t level)
{
    sim::HostCpu::current().wait_time_or_pin(start, limit, mask, level);
}
uint32_t count_changes(uint32_t mask, uint32_t prev, uint32_t start, uint32_t w)
{
    return sim::HostCpu::current().count_changes(mask, prev, start, w);
}
void wait_bits_set(uint32_t addr, uint32_t mask) { sim::HostCpu::current().wait_bits_set(addr, mask); }
void soft_restart(void) { throw sim::FirmwareRestart(); }

}  // namespace vnx_host
