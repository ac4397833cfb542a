#include "chip/clock.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace sim {

namespace {
Picos cycles_to_picos(std::uint64_t cycles, std::uint32_t hz)
{
    return static_cast<Picos>((static_cast<unsigned __int128>(cycles) * kPicosPerSecond) / hz);
}
}  // namespace

Picos Clock::now() const
{
    if (cycles_ != cached_cycles_) {
        cached_cycles_ = cycles_;
        std::uint64_t d = cycles_ - anchor_cycles_;
        // 64-bit arithmetic while it cannot overflow (weeks of simulated time).
        cached_now_ = anchor_ps_ + (d < (UINT64_MAX / ps_num_) ? d * ps_num_ / ps_den_ : cycles_to_picos(d, cclk_hz_));
    }
    return cached_now_;
}

std::uint64_t Clock::pclk_ticks() const
{
    return pclk_anchor_ticks_ + ((cycles_ - pclk_anchor_cycles_) >> pclk_shift_);
}

void Clock::set_cclk_hz(std::uint32_t hz)
{
    if (hz == cclk_hz_) return;
    anchor_ps_ = now();
    anchor_cycles_ = cycles_;
    cclk_hz_ = hz;
    std::uint64_t g = std::gcd(kPicosPerSecond, std::uint64_t{hz});
    ps_num_ = kPicosPerSecond / g;
    ps_den_ = hz / g;
    cached_now_ = anchor_ps_;
    ++changes_;
    rearm();
}

void Clock::set_pclk_divider(unsigned div)
{
    if (div == pclk_div_) return;
    pclk_anchor_ticks_ = pclk_ticks();
    pclk_anchor_cycles_ = cycles_;
    if (div != 1 && div != 2 && div != 4) throw std::invalid_argument("peripheral clock divider must be 1, 2 or 4");
    pclk_div_ = div;
    pclk_shift_ = div == 4 ? 2 : div == 2 ? 1 : 0;
}

std::uint64_t Clock::cycles_until(Picos t) const
{
    Picos n = now();
    if (t <= n) return 0;
    // Round up so that now() >= t afterwards: t - anchor_ps_ picoseconds at
    // ps_den_ / ps_num_ cycles each, in 64 bits while that cannot overflow
    // (some 70 days from the last change of speed at 60 MHz).
    const std::uint64_t d = t - anchor_ps_;
    std::uint64_t c;
    if (d <= (UINT64_MAX - ps_num_) / ps_den_) {
        c = (d * ps_den_ + ps_num_ - 1) / ps_num_;
    } else {
        auto num = static_cast<unsigned __int128>(d) * cclk_hz_;
        c = static_cast<std::uint64_t>((num + kPicosPerSecond - 1) / kPicosPerSecond);
    }
    return anchor_cycles_ + c - cycles_;
}

void Clock::advance(std::uint64_t cpu_cycles)
{
    cycles_ += cpu_cycles;
    if (cycles_ >= due_cycles_) run_due();
}

void Clock::rearm()
{
    due_cycles_ = heap_.empty() ? UINT64_MAX : cycles_ + cycles_until(heap_.front().due);
}

void Clock::advance_to(Picos t) { advance(cycles_until(t)); }

std::uint64_t Clock::schedule(Picos due, Action action)
{
    std::uint32_t slot;
    if (!free_slots_.empty()) {
        slot = free_slots_.back();
        free_slots_.pop_back();
    } else {
        if (slots_.size() >= (std::size_t{1} << kSlotBits)) throw std::length_error("clock: too many pending events");
        slot = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    const std::uint64_t seq = next_seq_++;
    slots_[slot] = {seq, std::move(action)};
    heap_.push_back({due, seq, slot});
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>{});
    if (heap_.front().seq == seq) rearm();
    return (seq << kSlotBits) | slot;
}

void Clock::cancel(std::uint64_t id)
{
    const std::uint64_t slot = id & ((std::uint64_t{1} << kSlotBits) - 1);
    if (id == 0 || slot >= slots_.size() || slots_[slot].seq != id >> kSlotBits) return;  // run, or cancelled
    slots_[slot] = {};
    free_slots_.push_back(static_cast<std::uint32_t>(slot));
    ++dead_;
    // A dead event on top would be the next one: off with it, and with any
    // dead ones under it.
    if (dead(heap_.front())) {
        drop_dead_top();
        rearm();
    }
}

void Clock::pop_top()
{
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>{});
    heap_.pop_back();
}

void Clock::drop_dead_top()
{
    while (!heap_.empty() && dead(heap_.front())) {
        pop_top();
        --dead_;
    }
}

Picos Clock::next_event() const
{
    return heap_.empty() ? std::numeric_limits<Picos>::max() : heap_.front().due;
}

void Clock::run_due()
{
    // An event may schedule more events; those already due run in this
    // same pass.
    Picos n = now();
    while (!heap_.empty() && heap_.front().due <= n) {
        const Event e = heap_.front();
        pop_top();
        Slot &s = slots_[e.slot];
        Action action = std::move(s.action);
        s = {};
        free_slots_.push_back(e.slot);
        drop_dead_top();
        ++changes_;
        ++events_run_;
        action(e.due);
    }
    rearm();
}

}  // namespace sim
