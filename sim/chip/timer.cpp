#include "chip/timer.h"

#include <algorithm>

namespace sim {

using namespace timer_reg;

void Timer::sync()
{
    std::uint64_t now = clock_.pclk_ticks();
    std::uint64_t elapsed = now - synced_ticks_;
    synced_ticks_ = now;
    if (!counting() || elapsed == 0) return;
    std::uint64_t period = std::uint64_t{pr_} + 1;
    std::uint64_t total = std::uint64_t{pc_} + elapsed;
    if (total < period) {  // the usual case when polling: no count yet
        pc_ = static_cast<std::uint32_t>(total);
        return;
    }
    tc_ = static_cast<std::uint32_t>(tc_ + total / period);  // wraps at 2^32
    pc_ = static_cast<std::uint32_t>(total % period);
}

std::uint32_t Timer::tc_at(std::uint64_t cycle) const
{
    if (!counting()) return tc_;
    std::uint64_t total = std::uint64_t{pc_} + (clock_.pclk_ticks_at(cycle) - synced_ticks_);
    return static_cast<std::uint32_t>(tc_ + total / (std::uint64_t{pr_} + 1));
}

std::uint64_t Timer::cycle_after_counts(std::uint64_t from, std::uint64_t n) const
{
    if (!counting()) return UINT64_MAX;
    std::uint64_t period = std::uint64_t{pr_} + 1;
    std::uint64_t counts = (std::uint64_t{pc_} + (clock_.pclk_ticks_at(from) - synced_ticks_)) / period;
    // TC has counted `counts + n` times since the sync once the prescaler
    // has seen this many ticks.
    std::uint64_t ticks = synced_ticks_ + (counts + n) * period - pc_;
    return std::max(from, clock_.cycle_at_ticks(ticks));
}

std::uint64_t Timer::cycle_when_elapsed(std::uint64_t from, std::uint32_t start, std::uint64_t threshold) const
{
    const std::uint64_t period = std::uint64_t{pr_} + 1;
    const std::uint64_t counts = counting() ? (std::uint64_t{pc_} + (clock_.pclk_ticks_at(from) - synced_ticks_)) / period : 0;
    const std::uint64_t elapsed = static_cast<std::uint32_t>(tc_ + counts - start);
    if (elapsed >= threshold) return from;
    if (!counting()) return UINT64_MAX;
    const std::uint64_t ticks = synced_ticks_ + (counts + threshold - elapsed) * period - pc_;
    return std::max(from, clock_.cycle_at_ticks(ticks));
}

RegRead Timer::read(std::uint32_t offset)
{
    sync();
    switch (offset) {
    case kIr: return 0;  // no match or capture channel is in use
    case kTcr: return tcr_;
    case kTc: return tc_;
    case kPr: return pr_;
    case kPc: return pc_;
    default: return std::nullopt;
    }
}

bool Timer::write(std::uint32_t offset, std::uint32_t value)
{
    sync();
    switch (offset) {
    case kIr: return true;  // writing 1s clears flags; none are ever set
    case kTcr:
        tcr_ = value & (kTcrCounterEnable | kTcrCounterReset);
        if (tcr_ & kTcrCounterReset) tc_ = pc_ = 0;  // held at 0 while reset is set
        return true;
    case kTc: tc_ = value; return true;
    case kPr:
        pr_ = value;
        if (pc_ > pr_) pc_ = 0;
        return true;
    case kPc: pc_ = value; return true;
    default: return false;
    }
}

}  // namespace sim
