#include "chip/chip.h"

#include <cstdio>

namespace sim {

std::string hex32(std::uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

Chip::Chip()
{
    using namespace block_base;
    regions_ = {
        {kTimer0, kVpbBlockSize, &timer0},
        {kTimer1, kVpbBlockSize, &timer1},
        {kUart0, kVpbBlockSize, &uart0},
        {kRtc, kVpbBlockSize, &rtc},
        {kGpio, kVpbBlockSize, &gpio},
        {kPinConnect, kVpbBlockSize, &gpio.pin_connect()},
        {kAdc, kVpbBlockSize, &adc},
        {kScb, kVpbBlockSize, &scb},
        {kVic, kVicSize, &vic},
    };
    vic.connect(kSrcUart0, [this] { return uart0.irq_line(); });
    vic.connect(kSrcRtc, [this] { return rtc.irq_line(); });
}

const Chip::Region *Chip::find(std::uint32_t addr) const
{
    for (const auto &r : regions_) {
        if (addr - r.base < r.size) return &r;
    }
    return nullptr;
}

bool Chip::maps(std::uint32_t addr) const { return find(addr) != nullptr; }

std::optional<std::uint32_t> Chip::peek_steady(std::uint32_t addr)
{
    switch (addr) {
    case block_base::kUart0 + uart0_reg::kLsr: {  // a read clears the error bits and overrun
        std::uint32_t v = uart0.peek_lsr();
        if (v & uart0_reg::kLsrErrors) return std::nullopt;
        return v;
    }
    case block_base::kScb + scb_reg::kPllstat: return scb.read(scb_reg::kPllstat);  // locks at an event
    default: return std::nullopt;
    }
}

std::uint32_t Chip::read32(std::uint32_t addr)
{
    ++accesses_;
    const Region *r = find(addr);
    if (!r) throw BusError("read of unmapped address " + hex32(addr), addr);
    if (addr & 3) throw BusError(std::string("unaligned read of ") + r->block->name() + " at " + hex32(addr), addr);
    auto v = r->block->read(addr - r->base);
    if (!v) throw BusError(std::string("read of unimplemented ") + r->block->name() + " register " + hex32(addr), addr);
    for (auto &h : hooks_) h(false, addr, *v);
    return *v;
}

void Chip::write32(std::uint32_t addr, std::uint32_t value)
{
    ++accesses_;
    const Region *r = find(addr);
    if (!r) throw BusError("write of " + hex32(value) + " to unmapped address " + hex32(addr), addr);
    if (addr & 3) throw BusError(std::string("unaligned write to ") + r->block->name() + " at " + hex32(addr), addr);
    if (!r->block->write(addr - r->base, value)) {
        throw BusError(std::string("write of ") + hex32(value) + " to unimplemented " + r->block->name() +
                           " register " + hex32(addr),
                       addr);
    }
    for (auto &h : hooks_) h(true, addr, value);
}

}  // namespace sim
