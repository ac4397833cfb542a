#include "chip/chip.h"

#include <cstdio>

namespace sim {

std::string hex32(std::uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

Chip::Chip(const Part &part) : flash(part), part_(part)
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
    for (const Region &r : regions_) {
        const bool slotted = r.base - kVpbStart < kVpbSlots * kVpbBlockSize && r.size == kVpbBlockSize &&
                             r.base % kVpbBlockSize == 0;
        if (slotted) vpb_[(r.base - kVpbStart) / kVpbBlockSize] = &r;
        else others_.push_back(&r);
    }
    vic.connect(kSrcUart0, [this] { return uart0.irq_line(); });
    vic.connect(kSrcRtc, [this] { return rtc.irq_line(); });
}

bool Chip::maps(std::uint32_t addr) const { return find(addr) != nullptr; }

std::optional<std::uint32_t> Chip::peek_steady(std::uint32_t addr) const
{
    const Region *r = find(addr);
    if (!r || (addr & 3)) return std::nullopt;
    return r->block->peek_steady(addr - r->base);
}

std::string BusFault::message() const
{
    switch (kind) {
    case Kind::Unmapped:
        return write ? "write of " + hex32(value) + " to unmapped address " + hex32(addr)
                     : "read of unmapped address " + hex32(addr);
    case Kind::Unaligned:
        return std::string(write ? "unaligned write to " : "unaligned read of ") + block + " at " + hex32(addr);
    case Kind::Unimplemented: break;
    }
    return write ? "write of " + hex32(value) + " to unimplemented " + block + " register " + hex32(addr)
                 : std::string("read of unimplemented ") + block + " register " + hex32(addr);
}

// Refusals, the hooks and the errors thrown are kept out of the accesses'
// own code: every register access of both processors goes through it.
namespace {
[[gnu::cold, gnu::noinline]] BusFault refusal(BusFault::Kind kind, bool write, std::uint32_t addr,
                                              std::uint32_t value, const Peripheral *block)
{
    return {kind, write, addr, value, block ? block->name() : nullptr};
}

[[noreturn, gnu::cold, gnu::noinline]] void fail(const BusFault &f) { throw BusError(f.message(), f.addr); }
}  // namespace

void Chip::tell_hooks(bool write, std::uint32_t addr, std::uint32_t value)
{
    for (auto &h : hooks_) h(write, addr, value);
}

std::optional<BusFault> Chip::try_read32(std::uint32_t addr, std::uint32_t &value)
{
    ++accesses_;
    const Region *r = find(addr);
    if (!r) [[unlikely]] return refusal(BusFault::Kind::Unmapped, false, addr, 0, nullptr);
    if (addr & 3) [[unlikely]] return refusal(BusFault::Kind::Unaligned, false, addr, 0, r->block);
    if (r->block->read_moves_lines(addr - r->base)) ++line_moves_;
    const RegRead v = r->block->read(addr - r->base);
    if (!v) [[unlikely]] return refusal(BusFault::Kind::Unimplemented, false, addr, 0, r->block);
    if (!hooks_.empty()) [[unlikely]] tell_hooks(false, addr, *v);
    value = *v;
    return std::nullopt;
}

std::optional<BusFault> Chip::try_write32(std::uint32_t addr, std::uint32_t value)
{
    ++accesses_;
    const Region *r = find(addr);
    if (!r) [[unlikely]] return refusal(BusFault::Kind::Unmapped, true, addr, value, nullptr);
    if (addr & 3) [[unlikely]] return refusal(BusFault::Kind::Unaligned, true, addr, value, r->block);
    ++line_moves_;
    if (!r->block->write(addr - r->base, value)) [[unlikely]] {
        return refusal(BusFault::Kind::Unimplemented, true, addr, value, r->block);
    }
    if (!hooks_.empty()) [[unlikely]] tell_hooks(true, addr, value);
    return std::nullopt;
}

std::uint32_t Chip::read32(std::uint32_t addr)
{
    std::uint32_t v = 0;
    if (auto f = try_read32(addr, v)) [[unlikely]] fail(*f);
    return v;
}

void Chip::write32(std::uint32_t addr, std::uint32_t value)
{
    if (auto f = try_write32(addr, value)) [[unlikely]] fail(*f);
}

}  // namespace sim
