#include "sensors.h"

#include <algorithm>
#include <cmath>

namespace sim {

void Compass::set_heading(std::optional<double> heading)
{
    if (!heading) {
        heading_.reset();
        return;
    }
    double h = std::fmod(std::round(*heading), 360.0);
    if (h < 0) h += 360.0;
    heading_ = static_cast<int>(h) % 360;
}

Picos Compass::width_at(std::uint64_t period_index)
{
    if (period_index != cached_period_) {
        cached_period_ = period_index;
        cached_width_ = heading_ ? width_for(*heading_) : 0;
    }
    return cached_width_;
}

bool Compass::level(Picos t)
{
    std::uint64_t k = t / kPeriod;
    return (t - k * kPeriod) < width_at(k);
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
    std::uint64_t slot = t / kGlitchSlot;
    if (slot != cached_slot_) {
        cached_slot_ = slot;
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

bool Encoder::wave_level(Picos t) const
{
    if (t >= span_from_ && t < span_to_) return span_level_;
    std::uint64_t n = half_cycles(t);
    span_level_ = n & 1;
    if (hz_ <= 0) {
        span_from_ = anchor_t_;
        span_to_ = UINT64_MAX;
    } else {
        // Bounds from the same arithmetic as half_cycles, so that the
        // cached span never disagrees with it.
        span_from_ = t;
        Picos next = std::max(half_cycle_time(n + 1), t + 1);
        while (next > t + 1 && half_cycles(next - 1) > n) --next;
        span_to_ = half_cycles(next) > n ? next : t + 1;
    }
    return span_level_;
}

Picos Encoder::half_cycle_time(std::uint64_t n) const
{
    double dt = (static_cast<double>(n) / 2 - anchor_phase_) / hz_;
    return anchor_t_ + static_cast<Picos>(std::ceil(dt * 1e12));
}

}  // namespace sim
