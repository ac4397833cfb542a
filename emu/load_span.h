// The memory an ARM load is about to read, worked out from its decoded
// fields and the registers before it runs: the memory timing model needs
// the flash words a load reads (literal pools, constant tables), which
// reach no hook.
#pragma once

#include <bit>
#include <cstdint>

#include "arm_decode.h"

namespace emu {

struct LoadSpan {
    std::uint32_t addr = 0;  // word-aligned start
    std::uint8_t words = 0;  // 0: the instruction reads no memory
};

// Whether it reads memory: LDR, LDRB, LDRH, LDRSB, LDRSH, LDM (SWP reads
// too, but never flash, which it would have to write).
constexpr bool reads_memory(const arm::Insn &d)
{
    using arm::Kind;
    if (d.cond == 0xF || !d.load) return false;
    return d.kind == Kind::Transfer || d.kind == Kind::HalfwordTransfer || d.kind == Kind::BlockTransfer;
}

// `reg(n)` gives register n (0..14); the PC reads as pc + 8.
template <class Reg>
LoadSpan load_span(const arm::Insn &d, std::uint32_t pc, Reg &&reg)
{
    if (!reads_memory(d)) return {};
    auto value = [&](unsigned r) { return r == 15 ? pc + 8 : reg(r); };
    const std::uint32_t base = value(d.rn);
    if (d.kind == arm::Kind::BlockTransfer) {
        const unsigned n = d.registers();
        if (n == 0) return {};
        const std::uint32_t lowest = d.up ? base + (d.pre ? 4 : 0) : base - 4 * n + (d.pre ? 0 : 4);
        return {lowest, static_cast<std::uint8_t>(n)};
    }
    std::uint32_t offset;
    if (d.kind == arm::Kind::HalfwordTransfer) {  // bit 22: the immediate split in two nibbles, or a register
        offset = d.byte ? (std::uint32_t{d.rs} << 4) | d.rm : value(d.rm);
    } else if (!d.register_offset) {
        offset = d.imm;
    } else {
        const std::uint32_t m = value(d.rm);
        const unsigned n = d.shift_imm;
        switch (d.shift) {
        case arm::LSL: offset = m << n; break;
        case arm::LSR: offset = n ? m >> n : 0; break;
        case arm::ASR: offset = n ? static_cast<std::uint32_t>(static_cast<std::int32_t>(m) >> n) : (m >> 31 ? ~0u : 0u); break;
        default: offset = n ? std::rotr(m, static_cast<int>(n)) : m >> 1; break;  // RRX: the carry only moves bit 31
        }
    }
    const std::uint32_t addr = d.pre ? (d.up ? base + offset : base - offset) : base;
    return {addr & ~3u, 1};
}

// The span of a load that reads no register but the PC (a literal pool
// load, through the PC with an immediate offset), known from the
// instruction and its address alone; false when it reads another register.
inline bool fixed_load_span(const arm::Insn &d, std::uint32_t pc, LoadSpan &span)
{
    bool reads_registers = false;
    span = load_span(d, pc, [&](unsigned) {
        reads_registers = true;
        return 0u;
    });
    return !reads_registers;
}

}  // namespace emu
