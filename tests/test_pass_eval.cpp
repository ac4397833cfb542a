// The poll-loop pass evaluator: the same results as the core itself on the
// instructions it follows, and slacks within which no counter value changes
// the pass.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cycles.h"
#include "pass_eval.h"

namespace {

using emu::LoadAnswer;
using emu::PassInput;
using emu::PassResult;
using Outcome = PassResult::Outcome;
using u32 = std::uint32_t;
using Regs = std::array<u32, 16>;

constexpr u32 kFlashSize = 0x20000;
constexpr u32 kRamBase = 0x40000000, kRamSize = 0x40000;
constexpr u32 kRamMirror = kRamBase + 0x80000000u;  // where an index rotated in from C lands
constexpr u32 kIoBase = 0xE0000000, kIoSize = 0x100000;
constexpr u32 kT0Base = 0xE0004000, kT0TC = kT0Base + 8;
constexpr u32 kIoPin = 0xE0028000;
constexpr u32 kUart0 = 0xE000C000, kU0LSR = kUart0 + 0x14;

constexpr unsigned kAl = 0xE;
enum : unsigned { ip = 12, sp = 13, lr = 14 };
constexpr u32 kUser = 0x10, kSystem = 0x1F;

// ---- encodings ------------------------------------------------------------

enum Op : unsigned { AND, EOR, SUB, RSB, ADD, ADC, SBC, RSC, TST, TEQ, CMP, CMN, ORR, MOV, BIC, MVN };

u32 dp_imm(unsigned cond, unsigned op, bool s, unsigned rn, unsigned rd, unsigned rot, unsigned imm8)
{
    return cond << 28 | 1u << 25 | op << 21 | u32(s) << 20 | rn << 16 | rd << 12 | rot << 8 | imm8;
}
u32 dp_shift(unsigned cond, unsigned op, bool s, unsigned rn, unsigned rd, unsigned rm, unsigned type, unsigned n)
{
    return cond << 28 | op << 21 | u32(s) << 20 | rn << 16 | rd << 12 | n << 7 | type << 5 | rm;
}
u32 dp_rshift(unsigned cond, unsigned op, bool s, unsigned rn, unsigned rd, unsigned rm, unsigned type, unsigned rs)
{
    return cond << 28 | op << 21 | u32(s) << 20 | rn << 16 | rd << 12 | rs << 8 | type << 5 | 1u << 4 | rm;
}
u32 ldr_imm(unsigned cond, bool byte, bool pre, bool up, bool wb, unsigned rn, unsigned rd, unsigned off)
{
    return cond << 28 | 1u << 26 | u32(pre) << 24 | u32(up) << 23 | u32(byte) << 22 | u32(wb) << 21 | 1u << 20 |
           rn << 16 | rd << 12 | off;
}
u32 ldr_reg(unsigned cond, bool byte, bool pre, bool up, bool wb, unsigned rn, unsigned rd, unsigned rm, unsigned type,
            unsigned n)
{
    return ldr_imm(cond, byte, pre, up, wb, rn, rd, n << 7 | type << 5 | rm) | 1u << 25;
}
u32 branch(unsigned cond, u32 from, u32 to) { return cond << 28 | 0x0A000000u | (((to - from - 8) >> 2) & 0xFFFFFF); }

// The flags an instruction consumes with the flags it meets: its condition,
// and C when it executes and takes a carry in or rotates through C.
std::uint8_t flags_consumed(u32 w, u32 cpsr)
{
    static constexpr std::uint8_t kCond[16] = {4, 4, 2, 2, 8, 8, 1, 1, 6, 6, 9, 9, 13, 13, 0, 0};
    unsigned cond = w >> 28;
    std::uint8_t m = kCond[cond];
    if (!emu::condition_passes(cond, cpsr)) return m;
    unsigned cls = (w >> 25) & 7, op = (w >> 21) & 15;
    bool rrx = (w & 0xFF0u) == 0x060u && cls != 5;
    if (cls < 2 && (op == ADC || op == SBC || op == RSC)) m |= 2;
    if ((cls == 0 || cls == 3) && rrx) m |= 2;
    return m;
}

// ---- the reference core -----------------------------------------------------

struct Step {
    u32 addr, word, cpsr;  // CPSR as the instruction found it
};

// Unicorn with a flash, a RAM and the peripheral registers poll loops read,
// recording every instruction it executes.
class Core {
public:
    Core()
    {
        check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_));
        check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_TI925T));
        check(uc_mem_map(uc_, 0, kFlashSize, UC_PROT_ALL));
        check(uc_mem_map(uc_, kRamBase, kRamSize, UC_PROT_ALL));
        check(uc_mem_map(uc_, kRamMirror, kRamSize, UC_PROT_ALL));
        check(uc_mmio_map(uc_, kIoBase, kIoSize, io_read, this, io_write, this));
        uc_hook h;
        check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(code_hook), this, 1, 0));
        check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ, reinterpret_cast<void *>(read_hook), this, 1, 0));
    }
    ~Core() { uc_close(uc_); }
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;

    void write(u32 addr, const void *data, std::size_t bytes)
    {
        uc_mem_write(uc_, addr, data, bytes);
        uc_ctl_remove_cache(uc_, addr, addr + bytes);
    }

    // Runs from `head` until `until`, or (with a window) until execution
    // comes back to head or leaves [head, tail].
    uc_err run(const Regs &regs, u32 cpsr, u32 head, u32 until, u32 window_tail = 0)
    {
        uc_reg_write(uc_, UC_ARM_REG_CPSR, &cpsr);
        for (int r = 0; r < 15; ++r) uc_reg_write(uc_, id(r), &regs[r]);
        steps.clear();
        read_at.clear();
        head_ = head;
        tail_ = window_tail;
        return uc_emu_start(uc_, head, until, 0, 0);
    }
    Regs regs()
    {
        Regs r{};
        for (int i = 0; i < 16; ++i) uc_reg_read(uc_, id(i), &r[i]);
        return r;
    }
    u32 cpsr()
    {
        u32 c = 0;
        uc_reg_read(uc_, UC_ARM_REG_CPSR, &c);
        return c;
    }

    std::vector<Step> steps;
    std::vector<std::size_t> read_at;  // per data read, the step that made it
    u32 timer = 0, pins = 0, lsr = 0;

private:
    static void check(uc_err e)
    {
        if (e != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + uc_strerror(e));
    }
    static int id(int r) { return r <= 12 ? UC_ARM_REG_R0 + r : r == 13 ? UC_ARM_REG_SP : r == 14 ? UC_ARM_REG_LR : UC_ARM_REG_PC; }
    static void code_hook(uc_engine *, std::uint64_t addr, std::uint32_t, void *user)
    {
        auto *c = static_cast<Core *>(user);
        auto a = static_cast<u32>(addr);
        if (c->tail_ && ((!c->steps.empty() && a == c->head_) || a < c->head_ || a > c->tail_ || c->steps.size() >= 64)) {
            uc_emu_stop(c->uc_);
            return;
        }
        Step s{a, 0, c->cpsr()};
        uc_mem_read(c->uc_, a, &s.word, 4);
        c->steps.push_back(s);
    }
    static void read_hook(uc_engine *, uc_mem_type, std::uint64_t, int, std::int64_t, void *user)
    {
        auto *c = static_cast<Core *>(user);
        c->read_at.push_back(c->steps.size() - 1);
    }
    static std::uint64_t io_read(uc_engine *, std::uint64_t off, unsigned, void *user)
    {
        auto *c = static_cast<Core *>(user);
        u32 a = kIoBase + static_cast<u32>(off);
        return a == kT0TC ? c->timer : a == kIoPin ? c->pins : a == kU0LSR ? c->lsr : 0;
    }
    static void io_write(uc_engine *, std::uint64_t, unsigned, std::uint64_t, void *) {}

    uc_engine *uc_ = nullptr;
    u32 head_ = 0, tail_ = 0;
};

// What the emulator charges for the instruction of `s`, the next one
// executed being at `next`.
unsigned emulator_cost(const Step &s, u32 next)
{
    emu::InsnInfo i = emu::classify(s.word);
    bool moved = next != s.addr + 4;
    bool passed = !i.conditional || i.branch || emu::condition_passes(s.word >> 28, s.cpsr);
    if (i.branch) return moved ? 3 : 1;
    if (!passed) return 1;
    return i.cycles + (i.may_write_pc ? 2 : 0);
}

std::string words_text(const std::vector<u32> &words)
{
    std::string s;
    char buf[16];
    for (u32 w : words) {
        std::snprintf(buf, sizeof buf, "%08x ", w);
        s += buf;
    }
    return s;
}

// ---- the same results as the core ------------------------------------------------

// Every field a pass sets, the timer reads up to timer_reads.
void expect_same_result(const PassResult &got, const PassResult &want)
{
    EXPECT_EQ(got.outcome, want.outcome);
    EXPECT_EQ(got.cycles, want.cycles);
    EXPECT_EQ(got.instructions, want.instructions);
    EXPECT_EQ(got.bus_reads, want.bus_reads);
    EXPECT_EQ(got.regs, want.regs);
    EXPECT_EQ(got.cpsr, want.cpsr);
    EXPECT_EQ(got.live_in, want.live_in);
    EXPECT_EQ(got.flags_live_in, want.flags_live_in);
    EXPECT_EQ(got.repeats, want.repeats);
    EXPECT_EQ(got.pins_used, want.pins_used);
    ASSERT_EQ(got.timer_reads, want.timer_reads);
    for (unsigned k = 0; k < want.timer_reads; ++k) {
        EXPECT_EQ(got.timer[k].cycle_offset, want.timer[k].cycle_offset);
        EXPECT_EQ(got.timer[k].value, want.timer[k].value);
        EXPECT_EQ(got.timer[k].slack, want.timer[k].slack);
    }
}

// Straight-line bodies of every data-processing form and every load form,
// closed by `b head`: after one pass every register, the flags, the cycles
// and the moment of each load agree with the core run under the emulator's
// charging. Registers r10, r11 are load bases and r12 an index, so no
// data-processing instruction writes them.
TEST(PassEval, RandomBodiesMatchTheCoreBitForBit)
{
    constexpr u32 kHead = 0x10000;
    constexpr int kCases = 20000;
    std::mt19937 rng(20240611);
    auto pick = [&](u32 n) { return static_cast<u32>(rng() % n); };

    std::vector<u32> flash(kFlashSize / 4), ram(kRamSize / 4), mirror(kRamSize / 4);
    for (u32 &w : flash) w = rng();
    for (u32 &w : ram) w = rng();
    for (u32 &w : mirror) w = rng();
    Core core;
    core.write(0, flash.data(), kFlashSize);
    core.write(kRamBase, ram.data(), kRamSize);
    core.write(kRamMirror, mirror.data(), kRamSize);

    const unsigned kDest[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 14};
    const u32 kValues[] = {0, 1, 2, 31, 32, 33, 0xFF, 0x100, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE};
    auto value = [&]() -> u32 {
        switch (pick(4)) {
        case 0: return kValues[pick(std::size(kValues))];
        case 1: return pick(300);
        default: return rng();
        }
    };
    auto cond = [&]() -> unsigned { return pick(2) ? kAl : pick(15); };

    int evaluated_symbolically = 0, gave_up = 0;
    // Each pass worked out again into the last one's result, as the
    // emulator works its passes out: the same answer as into a new one.
    PassResult reused;
    reused.outcome = PassResult::Outcome::Changes;
    reused.cycles = reused.instructions = reused.bus_reads = reused.pins_used = reused.timer_reads = 3;
    reused.live_in = 0xFFFF;
    reused.flags_live_in = reused.repeats = true;
    for (int n = 0; n < kCases; ++n) {
        bool index_zero = pick(5) == 0, undefined = false;
        std::vector<u32> body;
        unsigned len = 1 + pick(14);
        for (unsigned i = 0; i < len; ++i) {
            u32 w;
            if (pick(10) < 7) {
                unsigned op = pick(16);
                bool test = op >= TST && op <= CMN, no_rn = op == MOV || op == MVN;
                bool s = test || pick(2);
                // Now and then a nonzero field that should be zero: undefined.
                bool sbz = (test || no_rn) && pick(50) == 0;
                undefined |= sbz;
                unsigned rd = test ? (sbz ? 1 + pick(15) : 0) : kDest[pick(12)];
                unsigned zero = sbz && no_rn ? 1 + pick(15) : 0;
                switch (pick(3)) {
                case 0: w = dp_imm(cond(), op, s, no_rn ? zero : pick(16), rd, pick(16), pick(256)); break;
                case 1: w = dp_shift(cond(), op, s, no_rn ? zero : pick(16), rd, pick(16), pick(4), pick(32)); break;
                default: w = dp_rshift(cond(), op, s, no_rn ? zero : pick(15), rd, pick(15), pick(4), pick(15)); break;
                }
            } else {
                bool byte = pick(2), up = pick(2);
                unsigned rd = kDest[pick(12)];
                if (pick(6) == 0) {
                    // A literal, within the flash.
                    w = ldr_imm(cond(), byte, true, up, false, 15, rd, byte ? pick(4096) : pick(1024) * 4);
                } else {
                    bool pre = pick(2), wb = pre && pick(2), writeback = !pre || wb;
                    unsigned rn = 10 + pick(2);
                    if (pick(2)) {
                        u32 off = writeback ? pick(256) * 4 : byte ? pick(4096) : pick(1024) * 4;
                        w = ldr_imm(cond(), byte, pre, up, wb, rn, rd, off);
                    } else if (index_zero) {
                        unsigned type = pick(4);  // 0, or 2^31 by RRX
                        w = ldr_reg(cond(), byte, pre, up, wb, rn, rd, 12, type, type == 3 && pick(2) ? 0 : pick(32));
                    } else if (writeback || !byte) {
                        w = ldr_reg(cond(), byte, pre, up, wb, rn, rd, 12, 0, pick(3));  // stays aligned
                    } else {
                        unsigned type = pick(3);
                        w = ldr_reg(cond(), byte, pre, up, wb, rn, rd, 12, type, type == 0 ? pick(3) : pick(32));
                    }
                }
            }
            body.push_back(w);
        }
        u32 tail = kHead + 4 * len;
        body.push_back(branch(kAl, tail, kHead));
        core.write(kHead, body.data(), body.size() * 4);
        std::copy(body.begin(), body.end(), flash.begin() + kHead / 4);

        Regs regs{};
        for (u32 &r : regs) r = value();
        regs[10] = kRamBase + 0x20000 + (pick(0x2000) & ~3u) - 0x1000;
        regs[11] = kRamBase + 0x20000 + (pick(0x2000) & ~3u) - 0x1000;
        regs[12] = index_zero ? 0 : pick(256) * 4;
        regs[15] = kHead;
        u32 cpsr = rng() & 0xF0000000u;
        cpsr |= pick(2) ? kUser : kSystem;
        unsigned answer = pick(3);  // RAM words answered as memory, as pins or as the timer

        uc_err err = core.run(regs, cpsr, kHead, tail);
        ASSERT_TRUE(err == UC_ERR_OK || (undefined && err == UC_ERR_INSN_INVALID)) << words_text(body);
        Regs want = core.regs();
        u32 want_cpsr = core.cpsr();
        std::vector<std::uint64_t> want_at;
        std::uint64_t clock = 0;
        std::vector<std::uint64_t> before(core.steps.size() + 1, 0);
        for (std::size_t i = 0; i < core.steps.size(); ++i) {
            before[i] = clock;
            if (core.steps[i].addr != tail) clock += emulator_cost(core.steps[i], core.steps[i].addr + 4);
        }
        for (std::size_t s : core.read_at) want_at.push_back(before[s]);
        clock += 3;  // b head

        std::vector<std::uint64_t> got_at;
        unsigned chip_reads = 0;
        PassInput in;
        in.head = kHead;
        in.regs = regs;
        in.cpsr = cpsr;
        in.fetch = [&](u32 a, u32 &w) {
            if (a >= kFlashSize) return false;
            w = flash[a / 4];
            return true;
        };
        in.load = [&](u32 a, unsigned size, std::uint64_t at) {
            got_at.push_back(at);
            LoadAnswer r;
            u32 w;
            if (a < kFlashSize) w = flash[a / 4];
            else if (a - kRamBase < kRamSize) w = ram[(a - kRamBase) / 4];
            else if (a - kRamMirror < kRamSize) w = mirror[(a - kRamMirror) / 4];
            else return r;
            r.value = size == 1 ? (w >> 8 * (a & 3)) & 0xFF : w;
            r.kind = LoadAnswer::Kind::Plain;
            if (size == 4 && a >= kRamBase && answer) {
                r.kind = answer == 1 ? LoadAnswer::Kind::Pins : LoadAnswer::Kind::Timer;
                ++chip_reads;
            }
            return r;
        };
        PassResult got = emu::evaluate_pass(in, tail);
        SCOPED_TRACE("body " + words_text(body) + "\nregs " + words_text({regs.begin(), regs.end()}) + "cpsr " +
                     words_text({cpsr}) + "answer " + std::to_string(answer));
        {
            const std::vector<std::uint64_t> at_once = got_at;
            const unsigned reads_once = chip_reads;
            emu::evaluate_pass(in, tail, reused);
            expect_same_result(reused, got);
            got_at = at_once;
            chip_reads = reads_once;
        }
        if (err != UC_ERR_OK || undefined) {
            ASSERT_EQ(got.outcome, Outcome::Unsupported);
            continue;
        }
        if (answer == 2 && got.outcome == Outcome::Unsupported) {
            ++gave_up;  // a flag of a timer value it cannot bound, or more than four reads
            continue;
        }
        ASSERT_TRUE(got.outcome == Outcome::Idle || got.outcome == Outcome::Changes) << int(got.outcome);
        evaluated_symbolically += answer == 2 && got.timer_reads > 0;
        for (int r = 0; r < 15; ++r) ASSERT_EQ(got.regs[r], want[r]) << "r" << r;
        ASSERT_EQ(got.cpsr >> 28, want_cpsr >> 28) << "flags";
        ASSERT_EQ(got.cpsr & 0x0FFFFFFFu, cpsr & 0x0FFFFFFFu);
        ASSERT_EQ(got.instructions, len + 1);
        ASSERT_EQ(got.cycles, clock);
        ASSERT_EQ(got_at, want_at) << "load moments";
        ASSERT_EQ(got.bus_reads, chip_reads);

        // A register outside live_in (and the flags, unless they are live)
        // can start anywhere: the pass computes the same from the rest.
        Regs other = regs;
        u32 other_cpsr = got.flags_live_in ? cpsr : (cpsr & 0x0FFFFFFFu) | (rng() & 0xF0000000u);
        for (int r = 0; r < 15; ++r)
            if (!((got.live_in >> r) & 1)) other[r] = rng();
        ASSERT_EQ(core.run(other, other_cpsr, kHead, tail), UC_ERR_OK);
        Regs again = core.regs();
        for (int r = 0; r < 15; ++r) {
            if ((got.live_in >> r) & 1) ASSERT_EQ(again[r], want[r]) << "live r" << r;
            else ASSERT_TRUE(again[r] == want[r] || again[r] == other[r]) << "r" << r << " is read before written";
        }
        u32 changed = (core.cpsr() ^ want_cpsr) >> 28;
        ASSERT_EQ(changed & ~((other_cpsr ^ cpsr) >> 28), 0u) << "the flags are read before set";

        bool live_moved = false;
        for (int r = 0; r < 15; ++r) live_moved |= ((got.live_in >> r) & 1) && want[r] != regs[r];
        if (got.outcome == Outcome::Idle) {
            ASSERT_FALSE(live_moved);
        }
        if (got.outcome == Outcome::Changes && answer != 2) {
            ASSERT_TRUE(live_moved || got.flags_live_in);
        }
    }
    EXPECT_GT(evaluated_symbolically, kCases / 10);
    EXPECT_LT(gave_up, kCases / 6);
}

// Bodies that read the port and mask, shift, combine and test it: port
// bits outside pins_used can be anything, the core computes the same
// registers and flags.
TEST(PassEval, PortBitsOutsidePinsUsedChangeNothing)
{
    constexpr u32 kHead = 0x3000;
    constexpr int kCases = 5000;
    std::mt19937 rng(99);
    auto pick = [&](u32 n) { return static_cast<u32>(rng() % n); };
    Core core;
    int flipped = 0;
    for (int n = 0; n < kCases; ++n) {
        std::vector<u32> body{ldr_imm(kAl, false, true, true, false, 14, 0, 0)};  // ldr r0, [lr]
        for (unsigned i = 2 + pick(7); i > 0; --i) {
            unsigned rd = pick(4), rn = pick(4), rm = pick(7), c = pick(3) ? kAl : pick(15);
            const unsigned kOps[] = {AND, ORR, EOR, BIC, MOV, MVN, ADD, SUB, TST, TEQ, CMP};
            unsigned op = kOps[pick(std::size(kOps))];
            bool test = op == TST || op == TEQ || op == CMP;
            bool s = test || pick(4) == 0;
            if (test) rd = 0;
            if (op == MOV || op == MVN) rn = 0;
            if (pick(2)) body.push_back(dp_imm(c, op, s, rn, rd, pick(16), 1u << pick(8) | 1u << pick(8)));
            else body.push_back(dp_shift(c, op, s, rn, rd, rm, pick(4), pick(3) ? 0 : pick(32)));
            if (pick(8) == 0) body.push_back(ldr_imm(kAl, false, true, true, false, 14, pick(4), 0));
        }
        for (unsigned r = 0; r < 4; ++r)
            if (pick(3)) body.push_back(dp_imm(kAl, MOV, false, 0, r, 0, 0));  // what is left in registers counts
        u32 tail = kHead + 4 * static_cast<u32>(body.size());
        body.push_back(branch(kAl, tail, kHead));
        core.write(kHead, body.data(), body.size() * 4);

        Regs regs{};
        for (u32 &r : regs) r = rng();
        regs[6] = 1u << pick(32) | 1u << pick(32);
        regs[lr] = kIoPin;
        u32 cpsr = kUser | (rng() & 0xF0000000u);
        u32 pins = rng();

        PassInput in;
        in.head = kHead;
        in.regs = regs;
        in.cpsr = cpsr;
        in.fetch = [&](u32 a, u32 &w) {
            if (a < kHead || a > tail) return false;
            w = body[(a - kHead) / 4];
            return true;
        };
        in.load = [&](u32 a, unsigned, std::uint64_t) {
            return a == kIoPin ? LoadAnswer{LoadAnswer::Kind::Pins, pins} : LoadAnswer{};
        };
        PassResult got = emu::evaluate_pass(in, tail);
        SCOPED_TRACE("body " + words_text(body));
        ASSERT_NE(got.outcome, Outcome::Unsupported);
        core.pins = pins;
        ASSERT_EQ(core.run(regs, cpsr, kHead, tail), UC_ERR_OK);
        Regs want = core.regs();
        u32 want_cpsr = core.cpsr();
        u32 flip = rng() & ~got.pins_used;
        if (!flip) continue;
        ++flipped;
        core.pins = pins ^ flip;
        ASSERT_EQ(core.run(regs, cpsr, kHead, tail), UC_ERR_OK);
        ASSERT_TRUE(core.regs() == want) << "pins_used " << std::hex << got.pins_used << " flip " << flip;
        ASSERT_EQ(core.cpsr(), want_cpsr) << "pins_used " << std::hex << got.pins_used << " flip " << flip;
    }
    EXPECT_GT(flipped, kCases / 4);
}

// ---- the firmware's poll loops --------------------------------------------------

struct Inputs {
    Regs regs{};
    u32 cpsr = kUser;
    u32 timer = 0, pins = 0, lsr = 0;
};

struct Loop {
    const char *name;
    u32 head, tail;
    std::vector<std::pair<u32, u32>> code;  // address, word
};

// As the flash image has them.
const Loop kUartPutch{"uart0Putch", 0x980, 0x988,
                      {{0x980, 0xe5932014},    // ldr r2, [r3, #20]    U0LSR
                       {0x984, 0xe3120020},    // tst r2, #32
                       {0x988, 0x0afffffc}}};  // beq 980
const Loop kCount{"COUNT", 0xd90, 0xdc4,
                  {{0xd90, 0xe595c008},   // ldr ip, [r5, #8]       T0TC
                   {0xd94, 0xe04cc006},   // sub ip, ip, r6
                   {0xd98, 0xe15c0001},   // cmp ip, r1
                   {0xd9c, 0xe28e0001},   // add r0, lr, #1
                   {0xda0, 0x3a000002},   // bcc db0
                   {0xda4, 0xe1a000a0},   // lsr r0, r0, #1
                   {0xda8, 0xe8bd4070},   // pop {r4, r5, r6, lr}
                   {0xdac, 0xe12fff1e},   // bx lr
                   {0xdb0, 0xe592c000},   // ldr ip, [r2]           IOPIN
                   {0xdb4, 0xe00cc004},   // and ip, ip, r4
                   {0xdb8, 0xe153000c},   // cmp r3, ip
                   {0xdbc, 0x11a0e000},   // movne lr, r0
                   {0xdc0, 0xe1a0300c},   // mov r3, ip
                   {0xdc4, 0xeafffff1}}};  // b d90
const Loop kIdleWait{"recv_byte idle wait", 0xa44, 0xaf0,
                     {{0xa44, 0xe59e3000},   // ldr r3, [lr]          IOPIN
                      {0xa48, 0xe0033005},   // and r3, r3, r5
                      {0xa4c, 0xe1530002},   // cmp r3, r2
                      {0xa50, 0x1a000023},   // bne ae4
                      {0xa54, 0xebfffdda},   // bl 1c4 (the start bit: reception begins with a call)
                      {0xae4, 0xe59c3008},   // ldr r3, [ip, #8]      T0TC
                      {0xae8, 0xe0433001},   // sub r3, r3, r1
                      {0xaec, 0xe1530004},   // cmp r3, r4
                      {0xaf0, 0x9affffd3}}};  // bls a44
const Loop kBitWait{"recv_byte bit wait", 0xaac, 0xab8,
                    {{0xaac, 0xe59ec008},   // ldr ip, [lr, #8]      T0TC
                     {0xab0, 0xe04cc002},   // sub ip, ip, r2
                     {0xab4, 0xe151000c},   // cmp r1, ip
                     {0xab8, 0x8afffffb}}};  // bhi aac
const Loop kHalfBit{"half-bit wait", 0xa80, 0xa90,
                    {{0xa80, 0xe5943008},   // ldr r3, [r4, #8]      T0TC
                     {0xa84, 0xe2833001},   // add r3, r3, #1
                     {0xa88, 0xe043300c},   // sub r3, r3, ip
                     {0xa8c, 0xe1530002},   // cmp r3, r2
                     {0xa90, 0x3afffffa}}};  // bcc a80
const Loop kPulsin{"PULSIN measure", 0xccc, 0xce8,
                   {{0xccc, 0xe5901008},   // ldr r1, [r0, #8]      T0TC
                    {0xcd0, 0xe041100c},   // sub r1, r1, ip
                    {0xcd4, 0xe1510004},   // cmp r1, r4
                    {0xcd8, 0x2a000003},   // bcs cec
                    {0xcdc, 0xe59e1000},   // ldr r1, [lr]          IOPIN
                    {0xce0, 0xe0011003},   // and r1, r1, r3
                    {0xce4, 0xe1510002},   // cmp r1, r2
                    {0xce8, 0x1afffff7}}};  // bne ccc

constexpr u32 bit(unsigned r) { return 1u << r; }

// A loop at 0x100 of `body` closed by a branch back with condition `cond`;
// a kNoCode word leaves its address without code.
constexpr u32 kNoCode = 0xFFFFFFFFu;
Loop small_loop(const char *name, const std::vector<u32> &body, unsigned cond = kAl)
{
    Loop loop{name, 0x100, 0x100 + 4 * static_cast<u32>(body.size()), {}};
    for (std::size_t i = 0; i < body.size(); ++i)
        if (body[i] != kNoCode) loop.code.emplace_back(0x100 + 4 * static_cast<u32>(i), body[i]);
    loop.code.emplace_back(loop.tail, branch(cond, loop.tail, 0x100));
    return loop;
}

// The pass of `loop` with `inputs`, the load moments collected in `at`.
PassResult evaluate(const Loop &loop, const Inputs &x, std::vector<std::uint64_t> *at = nullptr, unsigned max = 64)
{
    PassInput in;
    in.head = loop.head;
    in.regs = x.regs;
    in.cpsr = x.cpsr;
    in.max_instructions = max;
    in.fetch = [&](u32 a, u32 &w) {
        for (auto [addr, word] : loop.code)
            if (addr == a) return w = word, true;
        return false;
    };
    in.load = [&](u32 a, unsigned size, std::uint64_t cycle) {
        if (at) at->push_back(cycle);
        if (size != 4) return LoadAnswer{};
        if (a == kT0TC) return LoadAnswer{LoadAnswer::Kind::Timer, x.timer};
        if (a == kIoPin) return LoadAnswer{LoadAnswer::Kind::Pins, x.pins};
        if (a == kU0LSR) return LoadAnswer{LoadAnswer::Kind::Plain, x.lsr};
        if (a - kRamBase < kRamSize) return LoadAnswer{LoadAnswer::Kind::Plain, a};
        return LoadAnswer{};
    };
    return emu::evaluate_pass(in, loop.tail);
}

// The path the core takes through one pass: every instruction with the
// flags it consumes.
std::vector<std::pair<u32, std::uint8_t>> path(Core &core, const Loop &loop, const Inputs &x)
{
    core.timer = x.timer;
    core.pins = x.pins;
    core.lsr = x.lsr;
    core.run(x.regs, x.cpsr, loop.head, 0xFFFFFFF0u, loop.tail);
    std::vector<std::pair<u32, std::uint8_t>> p;
    for (const Step &s : core.steps) p.emplace_back(s.addr, static_cast<std::uint8_t>((s.cpsr >> 28) & flags_consumed(s.word, s.cpsr)));
    return p;
}

void load(Core &core, const Loop &loop)
{
    for (auto [addr, word] : loop.code) core.write(addr, &word, 4);
}

// Counter offsets to try within [0, slack]: all of them near both ends.
std::vector<u32> offsets(u32 slack, std::mt19937 &rng)
{
    std::vector<u32> d;
    if (slack <= 640) {
        for (u32 i = 0; i <= slack; ++i) d.push_back(i);
        return d;
    }
    for (u32 i = 0; i < 384; ++i) d.push_back(i);
    for (u32 i = 0; i < 192; ++i) d.push_back(slack - i);
    for (int i = 0; i < 64; ++i) d.push_back(384 + static_cast<u32>(rng() % (slack - 576)));
    return d;
}

// Every counter value the slack admits takes the path the first did, with
// the same outcome and charge; one more (when nothing else limits it) does
// not: the slack is exact for the flags the pass reads.
void check_slack(Core &core, const Loop &loop, const Inputs &x, std::mt19937 &rng, bool exact = true)
{
    PassResult first = evaluate(loop, x);
    ASSERT_EQ(first.timer_reads, 1u);
    u32 slack = first.timer[0].slack;
    auto want = path(core, loop, x);
    for (u32 d : offsets(slack, rng)) {
        Inputs y = x;
        y.timer = x.timer + d;
        PassResult r = evaluate(loop, y);
        ASSERT_EQ(r.outcome, first.outcome) << "T0 + " << d << " of slack " << slack;
        ASSERT_EQ(r.instructions, first.instructions);
        ASSERT_EQ(r.cycles, first.cycles);
        ASSERT_EQ(r.live_in, first.live_in);
        ASSERT_TRUE(path(core, loop, y) == want) << "T0 + " << d << " of slack " << slack;
        // What the emulator leaves after the last of many passes without
        // working that one out again.
        if (first.repeats) {
            ASSERT_EQ(r.regs, first.regs) << "T0 + " << d << " of slack " << slack;
            ASSERT_EQ(r.cpsr >> 28, first.cpsr >> 28) << "T0 + " << d << " of slack " << slack;
        }
    }
    if (exact && slack != UINT32_MAX && !first.flags_live_in) {
        Inputs y = x;
        y.timer = x.timer + slack + 1;
        EXPECT_FALSE(path(core, loop, y) == want) << "slack " << slack << " could be larger";
    }
}

// An elapsed time near the places a comparison with `window` turns.
u32 near(u32 window, std::mt19937 &rng)
{
    int d = static_cast<int>(rng() % 601) - 300;
    switch (rng() % 5) {
    case 0: return window + static_cast<u32>(d);
    case 1: return static_cast<u32>(d);
    case 2: return 0x80000000u + window + static_cast<u32>(d);
    case 3: return 0x80000000u + static_cast<u32>(d);
    default: return rng();
    }
}
u32 window(std::mt19937 &rng)
{
    switch (rng() % 3) {
    case 0: return rng() % 1000;
    case 1: return rng() % 3000000;
    default: return rng();
    }
}

class PollLoops : public ::testing::Test {
protected:
    Core core;
    std::mt19937 rng{7};
};

// ---- slacks are never optimistic ------------------------------------------------

TEST_F(PollLoops, TimeWaitsStayOnTheirPathWithinTheSlack)
{
    struct Shape {
        const Loop *loop;
        void (*arrange)(std::mt19937 &, Inputs &);
        Outcome (*meaning)(const Inputs &);
    };
    const Shape shapes[] = {
        {&kBitWait,
         [](std::mt19937 &g, Inputs &x) {
             x.regs[lr] = kT0Base, x.regs[1] = window(g), x.regs[2] = g();
             x.timer = x.regs[2] + near(x.regs[1], g);
         },
         [](const Inputs &x) { return x.regs[1] > x.timer - x.regs[2] ? Outcome::Idle : Outcome::Leaves; }},
        {&kHalfBit,
         [](std::mt19937 &g, Inputs &x) {
             x.regs[4] = kT0Base, x.regs[2] = window(g), x.regs[ip] = g();
             x.timer = x.regs[ip] - 1 + near(x.regs[2], g);
         },
         [](const Inputs &x) { return x.timer + 1 - x.regs[ip] < x.regs[2] ? Outcome::Idle : Outcome::Leaves; }},
        {&kCount,
         [](std::mt19937 &g, Inputs &x) {
             x.regs[5] = kT0Base, x.regs[2] = kIoPin, x.regs[4] = bit(g() % 32), x.regs[sp] = kRamBase + 0x100;
             x.regs[1] = window(g), x.regs[6] = g(), x.regs[lr] = g() % 1000, x.pins = g();
             x.regs[3] = g() % 4 ? x.pins & x.regs[4] : ~x.pins & x.regs[4];
             x.timer = x.regs[6] + near(x.regs[1], g);
         },
         [](const Inputs &x) {
             if (x.timer - x.regs[6] >= x.regs[1]) return Outcome::Unsupported;  // the count is returned: pop, bx
             return (x.pins & x.regs[4]) == x.regs[3] ? Outcome::Idle : Outcome::Changes;
         }},
        {&kIdleWait,
         [](std::mt19937 &g, Inputs &x) {
             x.regs[lr] = kIoPin, x.regs[ip] = kT0Base, x.regs[5] = bit(g() % 32), x.regs[2] = 0;
             x.pins = g() % 8 ? x.regs[5] : 0;
             x.regs[4] = window(g), x.regs[1] = g();
             x.timer = x.regs[1] + near(x.regs[4], g);
         },
         [](const Inputs &x) {
             if ((x.pins & x.regs[5]) == x.regs[2]) return Outcome::Unsupported;  // a start bit: reception calls out
             return x.timer - x.regs[1] <= x.regs[4] ? Outcome::Idle : Outcome::Leaves;
         }},
        {&kPulsin,
         [](std::mt19937 &g, Inputs &x) {
             x.regs[0] = kT0Base, x.regs[lr] = kIoPin, x.regs[3] = bit(g() % 32), x.pins = g();
             x.regs[2] = g() % 4 ? ~x.pins & x.regs[3] : x.pins & x.regs[3];
             x.regs[4] = window(g), x.regs[ip] = g();
             x.timer = x.regs[ip] + near(x.regs[4], g);
         },
         [](const Inputs &x) {
             if (x.timer - x.regs[ip] >= x.regs[4]) return Outcome::Leaves;
             return (x.pins & x.regs[3]) == x.regs[2] ? Outcome::Leaves : Outcome::Idle;
         }},
    };
    for (const Shape &s : shapes) {
        SCOPED_TRACE(s.loop->name);
        load(core, *s.loop);
        int idle = 0;
        for (int n = 0; n < 150; ++n) {
            Inputs x;
            x.cpsr = kUser | (rng() & 0xF0000000u);
            for (u32 &r : x.regs) r = rng();
            s.arrange(rng, x);
            PassResult r = evaluate(*s.loop, x);
            ASSERT_EQ(r.outcome, s.meaning(x)) << "T " << x.timer;
            idle += r.outcome == Outcome::Idle;
            if (r.outcome != Outcome::Unsupported) check_slack(core, *s.loop, x, rng);
            if (HasFatalFailure()) return;
        }
        EXPECT_GT(idle, 20);
    }
}

// Generated waits: the counter moved by adds, subtracts and negations
// (some with a carry in), compared, added or moved with S by every
// arithmetic form against a register or an immediate, the flags read by a
// conditional instruction, a carry-in and the closing branch.
TEST_F(PollLoops, GeneratedTimeWaitsStayOnTheirPathWithinTheSlack)
{
    constexpr u32 kHead = 0x2000;
    auto pick = [&](u32 n) { return static_cast<u32>(rng() % n); };
    int checked = 0;
    for (int n = 0; n < 700; ++n) {
        std::vector<u32> w{ldr_imm(kAl, false, true, true, false, 8, 0, 8)};  // ldr r0, [r8, #8]
        for (unsigned i = pick(4); i > 0; --i) {
            const unsigned kMoves[] = {ADD, SUB, RSB, ADC, SBC, RSC, MVN};
            unsigned op = kMoves[pick(std::size(kMoves))];
            if (op == MVN) w.push_back(dp_shift(kAl, MVN, false, 0, 0, 0, 0, 0));
            else if (pick(2)) w.push_back(dp_imm(kAl, op, false, 0, 0, pick(16), pick(256)));
            else if (pick(2)) w.push_back(dp_shift(kAl, op, false, 0, 0, 2, 0, 0));
            else w.push_back(dp_shift(kAl, op, false, 2, 0, 0, 0, 0));
        }
        const unsigned kTests[] = {SUB, RSB, ADD, ADC, SBC, RSC, CMP, CMN, MOV, MVN};
        unsigned op = kTests[pick(std::size(kTests))];
        unsigned rd = op == CMP || op == CMN ? 0 : 4;
        u32 imm8 = pick(256), rot = pick(3) ? 0 : pick(16);
        u32 k_imm = std::rotr(imm8, static_cast<int>(2 * rot));
        bool with_imm = pick(3) == 0;
        if (op == MOV || op == MVN) w.push_back(dp_shift(kAl, op, true, 0, rd, 0, 0, 0));
        else if (with_imm) w.push_back(dp_imm(kAl, op, true, 0, rd, rot, imm8));
        else if (pick(2)) w.push_back(dp_shift(kAl, op, true, 0, rd, 3, 0, 0));
        else w.push_back(dp_shift(kAl, op, true, 3, rd, 0, 0, 0));
        if (pick(2)) w.push_back(dp_imm(pick(15), ADD, false, 5, 5, 0, 1));  // add<cc> r5, r5, #1
        if (pick(3) == 0) w.push_back(dp_imm(kAl, ADC, false, 6, 6, 0, 0));  // adc r6, r6, #0
        u32 tail = kHead + 4 * static_cast<u32>(w.size());
        w.push_back(branch(pick(15), tail, kHead));
        Loop loop{"generated", kHead, tail, {}};
        for (std::size_t i = 0; i < w.size(); ++i) loop.code.emplace_back(kHead + 4 * static_cast<u32>(i), w[i]);

        Inputs x;
        x.cpsr = kUser | (rng() & 0xF0000000u);
        for (u32 &r : x.regs) r = rng();
        x.regs[8] = kT0Base;
        // Place the counter so that the value compared is near a point
        // where the comparison turns: 0, 2^31, the other operand or its negative.
        auto s_at = [&](u32 t) {
            Inputs y = x;
            y.timer = t;
            // r0 holds the moved counter at the end.
            return evaluate(loop, y).regs[0];
        };
        u32 s0 = s_at(0);
        bool up = s_at(1) - s0 == 1;
        u32 k = with_imm ? k_imm : x.regs[3];
        const u32 kPoints[] = {0, 0x80000000u, k, 0u - k, k + 0x80000000u, 0x80000000u - k};
        u32 target = pick(8) == 0 ? static_cast<u32>(rng()) : kPoints[pick(6)] + pick(601) - 300;
        x.timer = up ? target - s0 : s0 - target;
        SCOPED_TRACE("body " + words_text(w) + " T " + std::to_string(x.timer));

        load(core, loop);
        PassResult r = evaluate(loop, x);
        if (r.outcome == Outcome::Unsupported) continue;
        ++checked;
        check_slack(core, loop, x, rng);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(checked, 600);
}

// ---- outcomes and accounting -------------------------------------------------------

Inputs count_inputs()
{
    Inputs x;
    x.regs[1] = 500;               // window
    x.regs[2] = kIoPin;
    x.regs[3] = 0x100;             // the level seen last
    x.regs[4] = 0x100;             // the encoder's pin
    x.regs[5] = kT0Base;
    x.regs[6] = 1000;              // start
    x.regs[lr] = 7;                // edges so far
    x.pins = 0x00FF01u;
    x.timer = 1200;
    return x;
}

TEST_F(PollLoops, CountingEdgesIsIdleUntilAnEdgeOrTheEnd)
{
    std::vector<std::uint64_t> at;
    Inputs x = count_inputs();
    PassResult r = evaluate(kCount, x, &at);
    EXPECT_EQ(r.outcome, Outcome::Idle);
    // ldr 3, sub 1, cmp 1, add 1, bcc taken 3, ldr 3, and 1, cmp 1, movne (failed) 1, mov 1, b 3
    EXPECT_EQ(r.cycles, 19u);
    EXPECT_EQ(r.instructions, 11u);
    EXPECT_EQ(r.bus_reads, 2u);
    EXPECT_EQ(r.live_in, bit(1) | bit(2) | bit(3) | bit(4) | bit(5) | bit(6) | bit(lr));
    EXPECT_FALSE(r.flags_live_in);
    EXPECT_EQ(r.pins_used, 0x100u);
    EXPECT_EQ(at, (std::vector<std::uint64_t>{0, 9}));
    ASSERT_EQ(r.timer_reads, 1u);
    EXPECT_EQ(r.timer[0].cycle_offset, 0u);
    EXPECT_EQ(r.timer[0].value, 1200u);
    EXPECT_EQ(r.timer[0].slack, 299u);  // elapsed 200 of 500: the last idle pass reads 1499
    EXPECT_EQ(r.regs[15], kCount.head);
    EXPECT_EQ(r.regs[0], 8u);

    x.pins = 0x00FE01u;  // the level fell: the edge is counted
    r = evaluate(kCount, x);
    EXPECT_EQ(r.outcome, Outcome::Changes);
    EXPECT_EQ(r.regs[lr], 8u);
    EXPECT_EQ(r.regs[3], 0u);

    x = count_inputs();
    x.timer = 1500;  // the window is over: the count goes back through pop and bx
    EXPECT_EQ(evaluate(kCount, x).outcome, Outcome::Unsupported);
}

TEST_F(PollLoops, WaitsAreIdleUntilTheirDeadline)
{
    struct Case {
        const char *why;
        const Loop *loop;
        u32 timer;
        Outcome outcome;
        unsigned cycles;
        u32 slack;
    };
    // Bit wait with r1 = 2500 ticks per bit from r2 = 10000; the half-bit
    // wait with r2 = 1250 from ip = 10000; the idle wait with a time-out of
    // r4 = 800 from r1 = 10000.
    const Case cases[] = {
        {"mid-bit", &kBitWait, 12400, Outcome::Idle, 8, 99},
        {"the last tick of the bit", &kBitWait, 12499, Outcome::Idle, 8, 0},
        {"the bit is over", &kBitWait, 12500, Outcome::Leaves, 6, 0},
        {"the counter wrapped behind the start", &kBitWait, 9999, Outcome::Leaves, 6, 0},
        {"half a bit not yet", &kHalfBit, 11000, Outcome::Idle, 9, 248},
        {"half a bit", &kHalfBit, 11249, Outcome::Leaves, 7, 0xFFFFFFFFu - 1250},
        {"line idle, time-out ahead", &kIdleWait, 10500, Outcome::Idle, 16, 299},
        {"line idle, time-out passed", &kIdleWait, 10801, Outcome::Leaves, 14, 0xFFFFFFFFu - 801},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        Inputs x;
        x.regs[lr] = c.loop == &kIdleWait ? kIoPin : kT0Base;
        x.regs[ip] = c.loop == &kIdleWait ? kT0Base : 10000;
        x.regs[4] = c.loop == &kIdleWait ? 800 : kT0Base;
        x.regs[1] = c.loop == &kIdleWait ? 10000 : 2500;
        x.regs[2] = c.loop == &kIdleWait ? 0 : c.loop == &kHalfBit ? 1250 : 10000;
        x.regs[5] = 1;  // the idle wait's pin
        x.pins = 1;     // the line idles high
        x.timer = c.timer;
        PassResult r = evaluate(*c.loop, x);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.cycles, c.cycles);
        ASSERT_EQ(r.timer_reads, 1u);
        EXPECT_EQ(r.timer[0].slack, c.slack);
    }
}

TEST_F(PollLoops, UartWaitAndPinMasks)
{
    Inputs x;
    x.regs[3] = kUart0;
    x.lsr = 0x61 & ~0x20u;  // transmitter busy
    PassResult r = evaluate(kUartPutch, x);
    EXPECT_EQ(r.outcome, Outcome::Idle);
    EXPECT_EQ(r.cycles, 7u);
    EXPECT_EQ(r.bus_reads, 1u);
    EXPECT_EQ(r.live_in, bit(3));
    EXPECT_EQ(r.pins_used, 0u);
    EXPECT_EQ(r.timer_reads, 0u);
    x.lsr = 0x60;
    EXPECT_EQ(evaluate(kUartPutch, x).outcome, Outcome::Leaves);

    // The port bits that reach a flag or a register: a mask narrows them
    // only while each bit still stands where its pin is.
    struct Case {
        const char *why;
        std::vector<u32> body;  // from 0x100, then `beq 0x100`
        u32 pins_used;
    };
    const Case cases[] = {
        {"and with a mask", {0xe59e1000, 0xe2011040, 0xe3510000}, 0x40},                           // ldr r1,[lr]; and r1,r1,#0x40; cmp r1,#0
        {"shifted first", {0xe59e1000, 0xe1a01321, 0xe2011001, 0xe3510000}, 0xFFFFFFFFu},         // ... lsr r1,r1,#6; and r1,r1,#1
        {"ones from orr", {0xe59e1000, 0xe38110ff, 0xe3510000}, 0xFFFFFF00u},                      // orr r1,r1,#0xff
        {"cleared by bic", {0xe59e1000, 0xe3c110ff, 0xe3510000}, 0xFFFFFF00u},                     // bic r1,r1,#0xff
        {"the whole port stays in r1", {0xe59e1000, 0xe3110040}, 0xFFFFFFFFu},                     // tst r1,#0x40
        {"masked by a register", {0xe59e1000, 0xe0011003, 0xe3510000}, 0x8},                       // and r1,r1,r3
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        Loop loop = small_loop(c.why, c.body, 0x0);
        Inputs y;
        y.regs[lr] = kIoPin;
        y.regs[3] = 0x8;
        y.pins = 0;
        PassResult r = evaluate(loop, y);
        EXPECT_NE(r.outcome, Outcome::Unsupported);
        EXPECT_EQ(r.pins_used, c.pins_used);
    }
}

// What a pass carries to the next one: the registers it reads before
// writing, and the flags it reads before setting.
TEST_F(PollLoops, CarriedStateDecidesBetweenIdleAndChanges)
{
    struct Case {
        const char *why;
        std::vector<u32> body;  // from 0x100, then `b 0x100`
        u32 flags;              // NZCV at the head
        Outcome outcome;
        bool flags_live_in;
        u32 slack;              // of the timer read (UINT32_MAX: none)
    };
    const u32 kC = 0x2, kZ = 0x4;
    const Case cases[] = {
        // add r2,r1,#0; ldr r1,[r8,#8]
        {"a carried register holds the counter, even at its old value", {0xe2812000, 0xe5981008}, 0, Outcome::Changes, false, UINT32_MAX},
        // movcs r2,#1; cmp r3,#5
        {"flags read first, set back as they were", {0x23a02001, 0xe3530005}, kC | kZ, Outcome::Idle, true, UINT32_MAX},
        {"flags read first, left otherwise", {0x23a02001, 0xe3530005}, 0, Outcome::Changes, true, UINT32_MAX},
        {"only the flags read count", {0x23a02001, 0xe3530005}, 0xF, Outcome::Idle, true, UINT32_MAX},
        // movcs r2,#1; ldr r0,[r8,#8]; cmp r0,r4: C must stay clear for the next pass
        {"a carried flag of the counter bounds it", {0x23a02001, 0xe5980008, 0xe1500004}, 0, Outcome::Idle, true, 199},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        Loop loop = small_loop(c.why, c.body);
        Inputs x;
        x.cpsr = kUser | c.flags << 28;
        x.regs[1] = 5000;
        x.regs[3] = 5;
        x.regs[4] = 5200;
        x.regs[8] = kT0Base;
        x.timer = 5000;
        PassResult r = evaluate(loop, x);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.flags_live_in, c.flags_live_in);
        EXPECT_EQ(r.timer_reads ? r.timer[0].slack : UINT32_MAX, c.slack);
    }
}

TEST_F(PollLoops, WhatItDoesNotFollowIsUnsupported)
{
    struct Case {
        const char *why;
        std::vector<u32> body;  // from 0x100, then `b 0x100`
        unsigned max = 64;
    };
    const Case cases[] = {
        {"a store", {0xe5932014, 0xe5842000}},                           // ldr r2,[r3,#20]; str r2,[r4]
        {"a store whose condition fails", {0xe3500000 | 1, 0x05842000}},  // cmp r0,#1; streq r2,[r4]
        {"a call", {0xe5932014, 0xebfffffe}},                            // ldr r2,[r3,#20]; bl .
        {"a timer value as an address", {0xe5980008, 0xe5901000}},      // ldr r0,[r8,#8]; ldr r1,[r0]
        {"an unaligned word load", {0xe5941002}},                        // ldr r1,[r4,#2]
        {"a halfword load", {0xe1d100b0}},                               // ldrh r0,[r1]
        {"a multiply", {0xe0000291}},                                    // mul r0,r1,r2
        {"bx", {0xe12fff1e}},
        {"mrs", {0xe10f0000}},
        {"ldm", {0xe8900006}},                                           // ldm r0,{r1,r2}
        {"swi", {0xef000000}},
        {"the pc in a register shift", {0xe08f0211}},                    // add r0,pc,r1,lsl r2
        {"a write-back onto the loaded register", {0xe5b11004}},         // ldr r1,[r1,#4]!
        {"a flag of a timer value through a logic op", {0xe5980008, 0xe3100001, 0x01a00000}},  // tst r0,#1; moveq
        // ldr r0,[r8,#8]; ldr r1,[lr]; add r2,r0,r1; mov r1,#0; cmp r2,r3; movcc r5,#1
        {"a flag of a timer value plus a port value", {0xe5980008, 0xe59e1000, 0xe0802001, 0xe3a01000, 0xe1520003, 0x33a05001}},
        {"a pass longer than allowed", {0xe1a00000, 0xe1a00000, 0xe1a00000}, 3},  // nop x3
        {"no code", {0xe1a00000, kNoCode}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        Loop loop = small_loop(c.why, c.body);
        Inputs x;
        x.regs[3] = kUart0;
        x.regs[8] = kT0Base;
        x.regs[1] = kRamBase;
        x.regs[4] = kRamBase;
        x.regs[lr] = kIoPin;
        EXPECT_EQ(evaluate(loop, x, nullptr, c.max).outcome, Outcome::Unsupported);
    }
}

}  // namespace
