// Each value carries, besides what it holds this pass, how it would move
// with the counter: every arithmetic op is p + q + carry-in, and with p the
// only operand that follows a timer read (as +-T + c) each flag of the sum
// is constant between a few points of p (where p + q + carry-in crosses 0
// or 2^31, and where p does). The distance to the next such point, in the
// direction p moves, bounds the counter for that flag. A bound is applied
// only when a condition or a carry-in consumes the flag: flags the pass
// leaves unread are recomputed by the caller.
#include "pass_eval.h"

#include <algorithm>
#include <bit>

#include "arm_decode.h"
#include "cycles.h"

namespace emu {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr u32 kSign = 0x80000000u;
constexpr u32 kNever = UINT32_MAX;  // a slack that nothing limits

// Flags by their bit in the NZCV nibble of the CPSR.
enum Flag : unsigned { kV = 0, kC = 1, kZ = 2, kN = 3 };
constexpr std::uint8_t bit(Flag f) { return static_cast<std::uint8_t>(1u << f); }

// The flags each condition looks at (0xF never reaches this table).
constexpr std::uint8_t kCondReads[15] = {
    bit(kZ), bit(kZ), bit(kC), bit(kC), bit(kN), bit(kN), bit(kV), bit(kV),
    bit(kC) | bit(kZ), bit(kC) | bit(kZ), bit(kN) | bit(kV), bit(kN) | bit(kV),
    bit(kZ) | bit(kN) | bit(kV), bit(kZ) | bit(kN) | bit(kV), 0,
};

// A register's content. `v` is always what the register holds with the
// answers this pass got; the rest says how it would move with them.
struct Value {
    enum class Kind : std::uint8_t {
        Concrete,  // the same for every counter value within the slack
        Symbolic,  // +-T + c of one timer read (`down`: -T)
        Opaque,    // depends on a timer read in a way not followed
    };
    u32 v = 0;
    u32 pins = 0;          // port bits it may depend on
    Kind kind = Kind::Concrete;
    bool aligned = true;   // bit j depends on pin j alone, so masking narrows `pins`
    std::uint8_t read = 0; // Symbolic: index of the timer read
    bool down = false;
};
using Kind = Value::Kind;

Value concrete(u32 v, u32 pins = 0, bool aligned = true) { return {v, pins, Kind::Concrete, aligned || !pins, 0, false}; }
Value opaque(u32 v, u32 pins) { return {v, pins, Kind::Opaque, false, 0, false}; }

Value complement(Value x)
{
    x.v = ~x.v;
    x.down = !x.down;  // ~x = -x - 1
    return x;
}

// Bitwise AND, ORR, EOR. Where one side is a plain constant the result
// ignores (AND: its 0 bits, ORR: its 1 bits) the port bits under it.
enum class Logic { And, Or, Eor };
Value logic(const Value &x, const Value &y, Logic op)
{
    u32 v = op == Logic::And ? x.v & y.v : op == Logic::Or ? x.v | y.v : x.v ^ y.v;
    if (x.kind != Kind::Concrete || y.kind != Kind::Concrete) return opaque(v, x.pins | y.pins);
    if (x.pins && y.pins) return concrete(v, x.pins | y.pins, x.aligned && y.aligned);
    if (!x.pins && !y.pins) return concrete(v);
    const Value &p = x.pins ? x : y;
    const Value &k = x.pins ? y : x;
    u32 pins = p.pins;
    if (p.aligned && op == Logic::And) pins &= k.v;
    if (p.aligned && op == Logic::Or) pins &= ~k.v;
    return concrete(v, pins, p.aligned);
}

struct Shifted {
    u32 v;
    bool carry;
};

// A shift by 1..255, as by a register; LSR/ASR #0 and ROR #0 of the
// immediate form are mapped onto this by the caller.
Shifted shift(unsigned type, u32 x, unsigned n, bool c)
{
    switch (type) {
    case 0:  // LSL
        if (n < 32) return {x << n, ((x >> (32 - n)) & 1) != 0};
        return {0, n == 32 && (x & 1)};
    case 1:  // LSR
        if (n < 32) return {x >> n, ((x >> (n - 1)) & 1) != 0};
        return {0, n == 32 && (x >> 31)};
    case 2:  // ASR
        if (n < 32) return {static_cast<u32>(static_cast<std::int32_t>(x) >> n), ((x >> (n - 1)) & 1) != 0};
        return {(x >> 31) ? 0xFFFFFFFFu : 0u, (x >> 31) != 0};
    default:  // ROR; n == 0 here stands for RRX
        if (n == 0) return {(static_cast<u32>(c) << 31) | (x >> 1), (x & 1) != 0};
        n &= 31;
        if (n == 0) return {x, (x >> 31) != 0};
        return {std::rotr(x, static_cast<int>(n)), ((x >> (n - 1)) & 1) != 0};
    }
}

// How many steps p0 may move (down: by -1 each) before the flag
// interval that starts at b is entered or left.
constexpr u32 steps(u32 p0, bool down, u32 b) { return down ? p0 - b : b - p0 - 1; }

struct FlagDep {
    static constexpr std::int8_t kNone = -1, kOpaque = -2;
    std::int8_t read = kNone;  // the timer read it still depends on
    u32 slack = kNever;        // counter steps it stays as it is
};

// Whether the evaluator follows this instruction, by its encoding alone
// (whether or not its condition passes). Forms the architecture leaves
// unpredictable are refused too: cores differ on them (the PC in a
// register-shifted operand reads +12 on silicon, +8 on the emulator).
bool supported(const arm::Insn &d)
{
    using arm::Kind;
    if (d.cond == 0xF) return false;  // undefined before ARMv5
    switch (d.kind) {
    case Kind::DataProcessing:
        if (d.reg_shift && (d.rn == 15 || d.rm == 15 || d.rs == 15)) return false;  // unpredictable
        if (d.compare()) return d.set_flags && d.rd == 0;
        if ((d.opcode == arm::MOV || d.opcode == arm::MVN) && d.rn != 0) return false;  // the core takes a nonzero SBZ as undefined
        return d.rd != 15;                                                              // a jump
    case Kind::Transfer:
        if (!d.load || d.rd == 15) return false;  // stores; loads into the PC
        if (!d.pre && d.write_back) return false;  // the user-mode (T) forms
        if (d.writes_base() && (d.rn == 15 || d.rn == d.rd)) return false;
        if (d.register_offset && (d.rm == 15 || (d.writes_base() && d.rm == d.rn))) return false;
        return true;
    case Kind::Branch:
        return !d.link;  // BL would call out of the pass
    default:
        // Multiplies, swaps, halfword and signed transfers, status register
        // access, BX, block transfers, SWI and the undefined forms.
        return false;
    }
}

class Pass {
public:
    // A register the pass has not written holds what it held at the head
    // (concrete): only the written ones are kept in reg_.
    // Every field of r is set here or in end() (the timer entries up to
    // timer_reads as they are met).
    Pass(const PassInput &in, u32 tail, PassResult &r) : in_(in), tail_(tail), r_(r)
    {
        r.cycles = 0;
        r.instructions = r.bus_reads = 0;
        r.live_in = 0;
        r.pins_used = 0;
        r.timer_reads = 0;
        nzcv_ = in.cpsr >> 28;
        slack_.fill(kNever);
    }

    void run()
    {
        u32 pc = in_.head;
        CodeWord fetched;
        for (;;) {
            const CodeWord *c = &fetched;
            if (r_.instructions == in_.max_instructions) return end(PassResult::Outcome::Unsupported, pc);
            if (!in_.code.empty()) {
                if ((pc & 3) || pc / 4 >= in_.code.size()) return end(PassResult::Outcome::Unsupported, pc);
                c = &in_.code[pc / 4];
            } else {
                u32 word = 0;
                if (!in_.fetch(pc, word)) return end(PassResult::Outcome::Unsupported, pc);
                fetched = CodeWord::of(word);
            }
            const arm::Insn &d = c->insn;
            ++r_.instructions;
            if (!supported(d)) return end(PassResult::Outcome::Unsupported, pc);
            bool passed = true;
            if (d.conditional()) {
                if (!use_flags(kCondReads[d.cond])) return end(PassResult::Outcome::Unsupported, pc);
                passed = condition_passes(d.cond, nzcv_ << 28);
            }
            u32 next = pc + 4;
            loaded_ = false;
            if (passed && !execute(d, pc, next)) return end(PassResult::Outcome::Unsupported, pc);

            // Charged as the emulator does once it sees where execution went.
            const InsnInfo &info = c->cost;
            bool moved = next != pc + 4;
            const u64 start = r_.cycles;
            if (info.branch) r_.cycles += moved ? 3 : 1;
            else if (!passed) r_.cycles += 1;
            else r_.cycles += info.cycles + (info.may_write_pc ? 2 : 0);
            if (sim::MemTiming *mem = in_.mem) {
                const u64 now = in_.mem_now + start;
                unsigned s = pc < in_.flash_bytes ? mem->fetch(pc, now) : 0;
                if (loaded_) s += load_addr_ < in_.flash_bytes ? mem->flash_reads(load_addr_ & ~3u, 1, now + s + 1)
                                                               : mem->bus_access(load_addr_);
                r_.cycles += s;
            }

            if (next == in_.head) return at_head();
            if (next < in_.head || next > tail_) return end(PassResult::Outcome::Leaves, next);
            pc = next;
        }
    }

private:
    Value get(unsigned r, u32 pc_reads)
    {
        if (r == 15) return concrete(pc_reads);
        if ((written_ >> r) & 1) return reg_[r].v;
        r_.live_in = static_cast<std::uint16_t>(r_.live_in | (1u << r));
        return concrete(in_.regs[r]);
    }

    void put(unsigned r, const Value &v)
    {
        reg_[r].v = v;
        written_ = static_cast<std::uint16_t>(written_ | (1u << r));
    }

    bool flag(Flag f) const { return (nzcv_ >> f) & 1; }

    // The pass consumes these flags: they must hold still for every counter
    // value within the slack of what they came from.
    bool use_flags(std::uint8_t mask)
    {
        flags_live_ = static_cast<std::uint8_t>(flags_live_ | (mask & ~flags_set_));
        for (unsigned f = 0; f < 4; ++f) {
            if (!((mask >> f) & 1)) continue;
            FlagDep &d = dep_[f];
            if (d.read == FlagDep::kOpaque) return false;
            if (d.read >= 0) {
                u32 &s = slack_[static_cast<unsigned>(d.read)];
                s = std::min(s, d.slack);
                d = {};
            }
        }
        return true;
    }

    void set_flag(Flag f, bool value, FlagDep d = {})
    {
        nzcv_ = (nzcv_ & ~(1u << f)) | (static_cast<u32>(value) << f);
        dep_[f] = d;
        flags_set_ = static_cast<std::uint8_t>(flags_set_ | bit(f));
    }

    static FlagDep pending(const Value &p, u32 slack) { return {static_cast<std::int8_t>(p.read), slack}; }

    // N and Z of a result; when it is the symbolic p + k, they hold while p
    // stays clear of the points where p + k crosses 0 or 2^31.
    void set_nz(const Value &r, const Value *p, u32 k)
    {
        FlagDep n{}, z{};
        if (r.kind == Kind::Opaque) n = z = {FlagDep::kOpaque, 0};
        else if (r.kind == Kind::Symbolic) {
            u32 nk = 0u - k;
            n = pending(*p, std::min(steps(p->v, p->down, nk), steps(p->v, p->down, kSign - k)));
            z = pending(*p, std::min(steps(p->v, p->down, nk), steps(p->v, p->down, nk + 1)));
        }
        set_flag(kN, r.v >> 31, n);
        set_flag(kZ, r.v == 0, z);
    }

    struct Operand {
        Value v;
        enum class Carry : std::uint8_t { Keep, Known, Opaque } carry = Carry::Keep;
        bool c = false;
        u32 carry_pins = 0;
    };

    bool operand2(const arm::Insn &d, u32 pc, Operand &o)
    {
        if (d.immediate) {
            o.v = concrete(d.imm);
            if (d.rotate) {
                o.carry = Operand::Carry::Known;
                o.c = d.imm >> 31;
            }
            return true;
        }
        const unsigned rm = d.rm, type = d.shift;
        if (d.reg_shift) {
            Value s = get(d.rs, 0), m = get(rm, 0);
            unsigned n = s.v & 0xFF;
            o.carry_pins = s.pins | m.pins;
            if (s.kind == Kind::Concrete && !s.pins && n == 0) {
                o.v = m;
                return true;
            }
            Shifted r = n ? shift(type, m.v, n, false) : Shifted{m.v, flag(kC)};
            o.carry = n ? Operand::Carry::Known : Operand::Carry::Keep;
            o.c = r.carry;
            bool fixed = s.kind == Kind::Concrete && m.kind == Kind::Concrete;
            o.v = fixed ? concrete(r.v, o.carry_pins, false) : opaque(r.v, o.carry_pins);
            if (s.kind != Kind::Concrete || (n && m.kind != Kind::Concrete)) o.carry = Operand::Carry::Opaque;
            return true;
        }
        unsigned n = d.shift_imm;
        Value m = get(rm, pc + 8);
        if (type == arm::LSL && n == 0) {
            o.v = m;
            return true;
        }
        bool rrx = type == arm::ROR && n == 0;
        if (rrx && !use_flags(bit(kC))) return false;
        Shifted r = shift(type, m.v, rrx ? 0 : n ? n : 32, flag(kC));
        o.c = r.carry;
        o.carry_pins = m.pins;
        if (m.kind == Kind::Concrete) {
            o.v = concrete(r.v, m.pins, false);
            o.carry = Operand::Carry::Known;
        } else {
            o.v = opaque(r.v, m.pins);
            o.carry = Operand::Carry::Opaque;
        }
        return true;
    }

    bool data_processing(const arm::Insn &d, u32 pc)
    {
        const unsigned op = d.opcode, rn = d.rn, rd = d.rd;
        const bool s = d.set_flags, compare = d.compare();
        Operand o;
        if (!operand2(d, pc, o)) return false;
        Value n;
        if (op != 13 && op != 15) n = get(rn, pc + 8);

        Value r;
        if (op == 0 || op == 1 || op == 8 || op == 9 || op >= 12) {
            switch (op) {
            case 0: case 8: r = logic(n, o.v, Logic::And); break;
            case 1: case 9: r = logic(n, o.v, Logic::Eor); break;
            case 12: r = logic(n, o.v, Logic::Or); break;
            case 13: r = o.v; break;
            case 14: r = logic(n, complement(o.v), Logic::And); break;
            default: r = complement(o.v); break;
            }
            if (s) {
                set_nz(r, &r, 0);
                if (o.carry == Operand::Carry::Known) set_flag(kC, o.c);
                else if (o.carry == Operand::Carry::Opaque) set_flag(kC, o.c, {FlagDep::kOpaque, 0});
                r_.pins_used |= r.pins | o.carry_pins;
            }
        } else {
            // Every arithmetic op is a + b + carry-in, as the ALU does it.
            Value a, b;
            u32 cin = 1;
            if (op == 3 || op == 7) {  // RSB, RSC
                a = o.v;
                b = complement(n);
            } else {
                a = n;
                b = (op == 4 || op == 5 || op == 11) ? o.v : complement(o.v);
            }
            if (op == 4 || op == 11) cin = 0;
            if (op == 5 || op == 6 || op == 7) {
                if (!use_flags(bit(kC))) return false;
                cin = flag(kC);
            }
            u64 sum = static_cast<u64>(a.v) + b.v + cin;
            u32 v = static_cast<u32>(sum);
            const Value *p = nullptr, *q = nullptr;
            if (a.kind == Kind::Symbolic && b.kind == Kind::Concrete && !b.pins) p = &a, q = &b;
            if (b.kind == Kind::Symbolic && a.kind == Kind::Concrete && !a.pins) p = &b, q = &a;
            if (p) r = {v, 0, Kind::Symbolic, true, p->read, p->down};
            else if (a.kind == Kind::Concrete && b.kind == Kind::Concrete) r = concrete(v, a.pins | b.pins, false);
            else r = opaque(v, a.pins | b.pins);
            if (s) {
                bool c = sum >> 32, ov = ((a.v ^ v) & (b.v ^ v)) >> 31;
                if (r.kind == Kind::Concrete) {
                    set_nz(r, nullptr, 0);
                    set_flag(kC, c);
                    set_flag(kV, ov);
                } else if (p) {
                    // Flags of p + k, k = q + carry-in: C turns at p = -k and
                    // p = 0, V at p = 2^31 - k and 2^31 (neither, if k is 0).
                    u32 k = q->v + cin, nk = 0u - k;
                    set_nz(r, p, k);
                    FlagDep cd{}, vd{};
                    if (k) {
                        cd = pending(*p, std::min(steps(p->v, p->down, 0), steps(p->v, p->down, nk)));
                        vd = pending(*p, std::min(steps(p->v, p->down, kSign), steps(p->v, p->down, kSign - k)));
                    }
                    set_flag(kC, c, cd);
                    set_flag(kV, ov, vd);
                } else {
                    set_nz(r, nullptr, 0);
                    set_flag(kC, c, {FlagDep::kOpaque, 0});
                    set_flag(kV, ov, {FlagDep::kOpaque, 0});
                }
                r_.pins_used |= r.pins;
            }
        }
        if (!compare) put(rd, r);
        return true;
    }

    bool transfer(const arm::Insn &d, u32 pc)
    {
        const bool pre = d.pre, up = d.up, byte = d.byte, writeback = d.writes_base();
        const unsigned rn = d.rn, rd = d.rd;
        Value base = get(rn, pc + 8);
        Value off;
        if (!d.register_offset) off = concrete(d.imm);
        else {
            const unsigned rm = d.rm, type = d.shift, n = d.shift_imm;
            Value m = get(rm, 0);
            bool rrx = type == arm::ROR && n == 0;
            if (rrx && !use_flags(bit(kC))) return false;
            if (m.kind != Kind::Concrete) return false;
            off = type == 0 && n == 0 ? m : concrete(shift(type, m.v, rrx ? 0 : n ? n : 32, flag(kC)).v, m.pins, false);
        }
        if (base.kind != Kind::Concrete || off.kind != Kind::Concrete) return false;
        u32 moved = up ? base.v + off.v : base.v - off.v;
        u32 addr = pre ? moved : base.v;
        u32 apins = base.pins | off.pins;
        if (!byte && (addr & 3)) return false;
        r_.pins_used |= apins;

        LoadAnswer a = in_.load(addr, byte ? 1 : 4, r_.cycles);
        loaded_ = true;
        load_addr_ = addr;
        Value v;
        switch (a.kind) {
        case LoadAnswer::Kind::Plain:
            v = concrete(byte ? a.value & 0xFF : a.value, apins, false);
            if (is_io_address(addr)) ++r_.bus_reads;
            break;
        case LoadAnswer::Kind::Timer: {
            if (byte || r_.timer_reads == r_.timer.size()) return false;
            unsigned i = r_.timer_reads++;
            r_.timer[i] = {r_.cycles, a.value, kNever};
            v = {a.value, 0, Kind::Symbolic, true, static_cast<std::uint8_t>(i), false};
            if (apins) v = opaque(a.value, apins);
            ++r_.bus_reads;
            break;
        }
        case LoadAnswer::Kind::Pins:
            v = concrete(byte ? a.value & 0xFF : a.value, 0xFFFFFFFFu, !byte && !apins);
            ++r_.bus_reads;
            break;
        default:
            return false;
        }
        if (writeback) put(rn, concrete(moved, apins, false));
        put(rd, v);
        return true;
    }

    // Only the kinds supported() lets through reach this.
    bool execute(const arm::Insn &d, u32 pc, u32 &next)
    {
        switch (d.kind) {
        case arm::Kind::DataProcessing:
            return data_processing(d, pc);
        case arm::Kind::Transfer:
            return transfer(d, pc);
        default:
            next = pc + 8 + static_cast<u32>(d.branch_offset);
            return true;
        }
    }

    void at_head()
    {
        bool changes = false;
        for (unsigned w = written_; w; w &= w - 1) {
            const unsigned r = static_cast<unsigned>(std::countr_zero(w));
            const Value &v = reg_[r].v;
            if ((r_.live_in >> r) & 1) changes |= v.kind != Kind::Concrete || v.v != in_.regs[r];
            r_.pins_used |= v.pins;
        }
        // Flags the pass reads before setting are carried to the next pass.
        if (flags_live_) {
            if (!use_flags(flags_live_)) changes = true;
            changes |= ((nzcv_ ^ (in_.cpsr >> 28)) & flags_live_) != 0;
        }
        return end(changes ? PassResult::Outcome::Changes : PassResult::Outcome::Idle, in_.head);
    }

    void end(PassResult::Outcome outcome, u32 pc)
    {
        r_.outcome = outcome;
        r_.regs = in_.regs;
        bool concrete_regs = true;
        for (unsigned w = written_; w; w &= w - 1) {
            const unsigned r = static_cast<unsigned>(std::countr_zero(w));
            r_.regs[r] = reg_[r].v.v;
            concrete_regs &= reg_[r].v.kind == Kind::Concrete;
        }
        r_.regs[15] = pc;
        r_.cpsr = (in_.cpsr & 0x0FFFFFFFu) | (nzcv_ << 28);
        r_.flags_live_in = flags_live_ != 0;
        r_.repeats = concrete_regs &&
                     std::all_of(dep_.begin(), dep_.end(), [](const FlagDep &d) { return d.read == FlagDep::kNone; });
        for (unsigned i = 0; i < r_.timer_reads; ++i) r_.timer[i].slack = slack_[i];
    }

    const PassInput &in_;
    u32 tail_;
    PassResult &r_;
    // r0..r14; only those in written_ hold anything, the rest are left
    // unset, so that a pass pays only for the registers it writes.
    union Slot {
        Slot() {}
        Value v;
    };
    std::array<Slot, 15> reg_;
    u32 nzcv_ = 0;
    std::array<FlagDep, 4> dep_{};
    std::array<u32, 4> slack_{};
    std::uint16_t written_ = 0;
    std::uint8_t flags_set_ = 0;
    std::uint8_t flags_live_ = 0;
    bool loaded_ = false;  // the instruction just executed read memory, at load_addr_
    u32 load_addr_ = 0;
};

}  // namespace

PassResult evaluate_pass(const PassInput &in, std::uint32_t tail)
{
    PassResult r;
    evaluate_pass(in, tail, r);
    return r;
}

void evaluate_pass(const PassInput &in, std::uint32_t tail, PassResult &r) { Pass(in, tail, r).run(); }

}  // namespace emu
