#include "chip/clock.h"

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
    // Round up so that now() >= t afterwards.
    auto num = static_cast<unsigned __int128>(t - anchor_ps_) * cclk_hz_;
    auto c = static_cast<std::uint64_t>((num + kPicosPerSecond - 1) / kPicosPerSecond);
    return anchor_cycles_ + c - cycles_;
}

void Clock::advance(std::uint64_t cpu_cycles)
{
    cycles_ += cpu_cycles;
    if (cycles_ >= due_cycles_) run_due();
}

void Clock::rearm()
{
    due_cycles_ = queue_.empty() ? UINT64_MAX : cycles_ + cycles_until(queue_.top().due);
}

void Clock::advance_to(Picos t) { advance(cycles_until(t)); }

std::uint64_t Clock::schedule(Picos due, Action action)
{
    std::uint64_t id = next_id_++;
    queue_.push({due, id});
    actions_.emplace(id, std::move(action));
    if (queue_.top().id == id) rearm();
    return id;
}

void Clock::cancel(std::uint64_t id)
{
    actions_.erase(id);
}

Picos Clock::next_event() const
{
    return queue_.empty() ? std::numeric_limits<Picos>::max() : queue_.top().due;
}

void Clock::run_due()
{
    // An event may schedule more events; those already due run in this
    // same pass.
    Picos n = now();
    while (!queue_.empty() && queue_.top().due <= n) {
        Event e = queue_.top();
        queue_.pop();
        auto it = actions_.find(e.id);
        if (it == actions_.end()) continue;  // cancelled
        Action action = std::move(it->second);
        actions_.erase(it);
        ++changes_;
        action(e.due);
    }
    rearm();
}

}  // namespace sim
