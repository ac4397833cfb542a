#include "host_cpu.h"

#include "host_mmio.h"

namespace sim {

namespace {
HostCpu *g_current = nullptr;

// Routine tokens look like word-aligned flash addresses, so that a vector
// register holding one reads like the chip's.
constexpr std::uint32_t kTokenBase = 0x00001000;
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
    chip_.clock.advance(access_cycles_);
    std::uint32_t v = chip_.read32(addr);
    after_access();
    return v;
}

void HostCpu::write32(std::uint32_t addr, std::uint32_t value)
{
    chip_.clock.advance(access_cycles_);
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

void HostCpu::after_access()
{
    if (--stop_countdown_ == 0) {
        stop_countdown_ = kStopCheckInterval;
        if (stop_ && stop_()) throw RunStopped();
    }
    take_interrupts();
}

void HostCpu::take_interrupts()
{
    if (in_irq_entry_) return;
    while (!(cpsr_ & kIBit) && chip_.vic.irq_line()) {
        std::uint32_t saved = cpsr_;
        cpsr_ = (cpsr_ & ~(kModeMask | 0x20u)) | kModeIrq | kIBit;
        // The IRQ vector loads the PC from VICVectAddr.
        in_irq_entry_ = true;
        chip_.clock.advance(access_cycles_);
        std::uint32_t vector = chip_.read32(0xFFFFF030);
        in_irq_entry_ = false;
        // No code address on the host: handlers that report the return
        // address see 4, the reset vector's successor.
        exception_lr_ = 4;
        for (auto &h : irq_hooks_) h(vector);
        std::uint32_t index = (vector - kTokenBase) / 4;
        if (vector < kTokenBase || (vector - kTokenBase) % 4 || index >= routines_.size()) {
            throw BusError("IRQ taken, but VICVectAddr holds " + hex32(vector) + ", which names no routine", 0xFFFFF030);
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
        if (next == UINT64_MAX) throw BusError("processor idles with nothing left to wake it", 0xE01FC0C0);
        chip_.clock.advance_to(next);
        if (stop_ && stop_()) throw RunStopped();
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
void soft_restart(void) { throw sim::FirmwareRestart(); }

}  // namespace vnx_host
