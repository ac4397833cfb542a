#include "devices/sensors.h"

#include <algorithm>
#include <cmath>

namespace sim {

void Compass::set_heading(std::optional<double> heading, Picos from)
{
    std::optional<int> h;
    if (heading) {
        double d = std::fmod(std::round(*heading), 360.0);
        if (d < 0) d += 360.0;
        h = static_cast<int>(d) % 360;
    }
    while (!changes_.empty() && changes_.back().from >= from) changes_.pop_back();
    changes_.push_back({from, h});
    // A trace lags the line by a little; a second of history is plenty.
    constexpr Picos kKeep = ms(1000);
    while (changes_.size() > 1 && from > kKeep && changes_[1].from <= from - kKeep) changes_.pop_front();
    cached_period_ = UINT64_MAX;
    held_from_ = 1;
    held_to_ = 0;
}

Picos Compass::width_at(std::uint64_t period_index)
{
    if (period_index != cached_period_) {
        cached_period_ = period_index;
        const Picos rise = period_index * kPeriod;
        std::optional<int> h = changes_.front().heading;
        for (const Change &c : changes_) {
            if (c.from > rise) break;
            h = c.heading;
        }
        cached_width_ = h ? width_for(*h) : 0;
    }
    return cached_width_;
}

bool Compass::level(Picos t)
{
    if (t >= held_from_ && t < held_to_) return held_level_;
    const std::uint64_t k = t / kPeriod;
    const Picos rise = k * kPeriod, fall = rise + width_at(k);
    held_level_ = t < fall;
    held_from_ = held_level_ ? rise : fall;
    held_to_ = held_level_ ? std::min(fall, rise + kPeriod) : rise + kPeriod;
    return held_level_;
}

Picos Compass::next_change(Picos t)
{
    // The next period's width is not looked at: it may not be settled yet.
    std::uint64_t k = t / kPeriod;
    Picos rise = k * kPeriod, w = width_at(k);
    return t - rise < w ? rise + w : rise + kPeriod;
}

void Encoder::set_frequency(double hz, Picos now)
{
    span_from_ = 1;
    span_to_ = 0;
    anchor_phase_ += hz_ * to_seconds(now - anchor_t_);
    anchor_t_ = now;
    hz_ = hz < 0 ? 0 : hz;
}

std::uint64_t Encoder::half_cycles(Picos t) const
{
    double phase = anchor_phase_ + hz_ * to_seconds(t > anchor_t_ ? t - anchor_t_ : 0);
    return static_cast<std::uint64_t>(std::floor(phase * 2));
}

namespace {
std::uint64_t mix(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}
}  // namespace

bool Encoder::glitch_of(std::uint64_t slot, Picos &begin, Picos &end) const
{
    if (glitches_.per_second <= 0) return false;
    const std::uint64_t h = mix(glitches_.seed * 0xD1B54A32D192ED03ull ^ mix(slot));
    const double chance = std::min(1.0, glitches_.per_second * to_seconds(kGlitchSlot));
    if (static_cast<double>(h >> 11) * 0x1.0p-53 >= chance) return false;
    const std::uint64_t h2 = mix(h);
    const Picos span = glitches_.max_width - glitches_.min_width;
    const Picos width = glitches_.min_width + (span ? h2 % (span + 1) : 0);
    begin = slot * kGlitchSlot + (mix(h2) % (kGlitchSlot - width));
    end = begin + width;
    return width > 0;
}

bool Encoder::in_glitch(Picos t) const
{
    if (glitches_.per_second <= 0) return false;
    // Polling asks many times within one slot.
    if (t < slot_from_ || t >= slot_to_) {
        const std::uint64_t slot = t / kGlitchSlot;
        slot_from_ = slot * kGlitchSlot;
        slot_to_ = slot_from_ + kGlitchSlot;
        if (!glitch_of(slot, cached_begin_, cached_end_)) cached_begin_ = cached_end_ = 0;
    }
    return t >= cached_begin_ && t < cached_end_;
}

std::uint64_t Encoder::glitches_in(Picos from, Picos to) const
{
    std::uint64_t n = 0;
    for (std::uint64_t k = from / kGlitchSlot; k * kGlitchSlot < to; ++k) {
        Picos b, e;
        if (glitch_of(k, b, e) && b >= from && b < to) ++n;
    }
    return n;
}

void Encoder::span_of(Picos t) const
{
    std::uint64_t n = half_cycles(t);
    span_level_ = n & 1;
    if (hz_ <= 0) {
        span_from_ = 0;
        span_to_ = kNever;
        return;
    }
    // The exact first picosecond of the next half cycle, by the same
    // arithmetic as half_cycles: the estimate from half_cycle_time may be
    // a few picoseconds off either way through rounding, and falling back
    // to a span of one picosecond would make every read recompute it.
    span_from_ = t;
    Picos next = std::max(half_cycle_time(n + 1), t + 1);
    while (half_cycles(next) <= n) ++next;
    while (next > t + 1 && half_cycles(next - 1) > n) --next;
    span_to_ = next;
}

bool Encoder::wave_level(Picos t) const
{
    if (t < span_from_ || t >= span_to_) span_of(t);
    return span_level_;
}

Picos Encoder::next_change(Picos t) const
{
    wave_level(t);
    Picos next = span_to_;
    if (glitches_.per_second <= 0) return next;
    // The glitch of this slot, then those of the slots before the wave's
    // next edge.
    constexpr std::uint64_t kLookAhead = 64;  // slots; an answer may be early
    const std::uint64_t first = t / kGlitchSlot, give_up = first + kLookAhead;
    for (std::uint64_t k = first; k * kGlitchSlot < next; ++k) {
        if (k == give_up) return k * kGlitchSlot;
        if (k >= quiet_from_ && k < quiet_to_) {
            k = std::min(quiet_to_, give_up) - 1;  // on to the first slot not known quiet
            continue;
        }
        Picos b, e;
        if (!glitch_of(k, b, e)) {
            if (k != quiet_to_) quiet_from_ = k;
            quiet_to_ = k + 1;
            continue;
        }
        if (t < b) return std::min(next, b);
        if (t < e) return std::min(next, e);
    }
    return next;
}

Picos Encoder::half_cycle_time(std::uint64_t n) const
{
    double dt = (static_cast<double>(n) / 2 - anchor_phase_) / hz_;
    return anchor_t_ + static_cast<Picos>(std::ceil(dt * 1e12));
}

}  // namespace sim
