// The poll skipper: at a loop head, the passes of a poll loop that leave the
// processor as they found it are worked out once and counted, up to the
// next moment anything can change.
#include "emulator_internal.h"

#include <algorithm>

namespace emu {

namespace {

constexpr std::uint32_t kT0tc = sim::block_base::kTimer0 + sim::timer_reg::kTc;
constexpr std::uint32_t kIopin = sim::block_base::kGpio + sim::gpio_reg::kIopin;
}  // namespace

LoadAnswer Emulator::pass_load(std::uint32_t a, unsigned size, std::uint64_t off)
{
    using K = LoadAnswer::Kind;
    const WarpFrame &f = frame_;
    // A watched load must be made, so that the debugger sees it.
    if (debug_ && debug_->watches_load(a, size)) return {K::Unsupported, 0};
    if (a == kT0tc && size == 4) return {K::Timer, chip_.timer0.tc_at(f.c0 + f.pass_base + off)};
    if (a == kIopin && size == 4) {
        if (!frame_.pins_known) {
            frame_.pins = chip_.gpio.levels(f.t0);
            frame_.pins_known = true;
        }
        return {K::Pins, frame_.pins};
    }
    std::uint32_t v = 0;
    if (is_io_address(a)) {
        auto p = chip_.peek_steady(a & ~3u);
        if (!p) return {K::Unsupported, 0};
        v = *p;
    } else if (a + size <= flash_size_) {
        v = flash_code_[a / 4].word();
    } else if (a >= kRamBase && a + size <= kRamBase + ram_size_) {
        uc_mem_read(uc_, a & ~3u, &v, 4);
    } else {
        return {K::Unsupported, 0};
    }
    if (size < 4) v = (v >> (8 * (a & 3))) & ((1u << (8 * size)) - 1);
    return {K::Plain, v};
}

void Emulator::warp(std::uint32_t head, std::uint32_t tail)
{
    if (!may_warp(head, tail)) return;
    const std::uint64_t bound = warp_bound();
    const std::uint16_t known = head_cycles_[head / 4];
    if (known && bound <= chip_.clock.cycles() + 2 * std::uint64_t{known}) return;  // not worth working out: run them
    PassResult &r = pass_result_;
    if (!evaluate_idle_pass(head, tail, r)) return;
    if (const std::uint64_t n = passes_before(bound, r)) apply_passes(tail, r, n);
}

bool Emulator::may_warp(std::uint32_t head, std::uint32_t tail) const
{
    if (head + 4 > flash_size_ || chip_.watched()) return false;
    if (debug_ && debug_->holds_warp(head, tail)) return false;
    if (heads_[head / 4] == kHeadOff) return false;
    // A timed call returning inside the loop must be seen where it returns.
    for (const OpenCall &c : open_calls_) {
        if (c.return_to >= head && c.return_to <= tail) return false;
    }
    return true;
}

std::uint64_t Emulator::warp_bound() const
{
    // Every pass counted must end before anything can change: an event, the
    // stop rule's deadline, an injection; passes_before adds what the pass
    // itself reads.
    return std::min({chip_.clock.next_event_cycle(), stop_.deadline_cycle(), injection_cycle_});
}

bool Emulator::evaluate_idle_pass(std::uint32_t head, std::uint32_t tail, PassResult &r)
{
    WarpFrame &f = frame_;
    f.c0 = chip_.clock.cycles();
    f.pass_base = 0;
    f.t0 = chip_.clock.now();
    f.pins_known = false;
    PassInput &in = pass_in_;
    in.head = head;
    void *ptrs[16];
    for (int k = 0; k < 16; ++k) ptrs[k] = &in.regs[k];
    uc_reg_read_batch(uc_, const_cast<int *>(kCoreRegs), ptrs, 16);
    in.cpsr = reg(UC_ARM_REG_CPSR);
    pass_mem_ = mem_;
    in.mem_now = f.c0;

    ++evaluations_;
    evaluate_pass(in, tail, r);
    std::uint8_t &state = heads_[head / 4];
    if (r.outcome != PassResult::Outcome::Idle) {
        if (state != kHeadPoll && ++state >= kHeadOff) state = kHeadOff;
        return false;
    }
    state = kHeadPoll;
    if (r.cycles == 0) return false;
    // The passes after it cost the same only if it leaves the memory
    // system's buffers as it found them.
    if (!pass_mem_.same_as(mem_, f.c0 + r.cycles, f.c0)) return false;
    head_cycles_[head / 4] = static_cast<std::uint16_t>(std::min<std::uint64_t>(r.cycles, 0xFFFF));
    return true;
}

std::uint64_t Emulator::passes_before(std::uint64_t bound, const PassResult &r) const
{
    // The pins the pass reads may change, and each timer read stays the
    // same only within its slack.
    const std::uint64_t c0 = frame_.c0, per_pass = r.cycles;
    if (r.pins_used) bound = std::min(bound, chip_.clock.cycle_at(chip_.gpio.next_change(r.pins_used, frame_.t0)));
    if (bound <= c0 + per_pass) return 0;
    std::uint64_t n = (bound - 1 - c0) / per_pass;
    for (unsigned k = 0; k < r.timer_reads && n; ++k) {
        const TimerRead &tr = r.timer[k];
        if (tr.slack == UINT32_MAX) continue;
        const std::uint64_t at = c0 + tr.cycle_offset;
        const std::uint64_t beyond = chip_.timer0.cycle_after_counts(at, std::uint64_t{tr.slack} + 1);
        if (beyond == UINT64_MAX) continue;
        n = beyond <= at ? 0 : std::min(n, (beyond - 1 - at) / per_pass + 1);
    }
    return n;
}

void Emulator::apply_passes(std::uint32_t tail, PassResult &r, std::uint64_t n)
{
    const std::uint64_t per_pass = r.cycles;
    const PassInput &in = pass_in_;
    // Where the last of the passes leaves the registers and flags it writes:
    // where the first did, unless some follow the timer.
    if (n > 1 && !r.repeats) {
        frame_.pass_base = (n - 1) * per_pass;
        pass_mem_ = mem_;
        pass_mem_.shift(frame_.pass_base);
        pass_in_.mem_now = frame_.c0 + frame_.pass_base;
        evaluate_pass(in, tail, r);
        if (r.outcome != PassResult::Outcome::Idle) return;  // cannot happen within the bounds; be safe
    }
    for (int k = 0; k < 15; ++k) {
        if (r.regs[k] != in.regs[k]) set_reg(kCoreRegs[k], r.regs[k]);
    }
    if ((r.cpsr ^ in.cpsr) & 0xF0000000u) set_reg(UC_ARM_REG_CPSR, (in.cpsr & 0x0FFFFFFFu) | (r.cpsr & 0xF0000000u));
    chip_.clock.advance(n * per_pass);
    mem_.shift(n * per_pass);
    instructions_ += n * r.instructions;
    chip_.count_skipped_reads(n * r.bus_reads);
    passes_skipped_ += n;
    instructions_skipped_ += n * r.instructions;
}

}  // namespace emu
