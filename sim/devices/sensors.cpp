#include "sensors.h"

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
    anchor_phase_ += hz_ * to_seconds(now - anchor_t_);
    anchor_t_ = now;
    hz_ = hz < 0 ? 0 : hz;
}

std::uint64_t Encoder::half_cycles(Picos t) const
{
    double phase = anchor_phase_ + hz_ * to_seconds(t > anchor_t_ ? t - anchor_t_ : 0);
    return static_cast<std::uint64_t>(std::floor(phase * 2));
}

bool Encoder::level(Picos t) const { return half_cycles(t) & 1; }

Picos Encoder::half_cycle_time(std::uint64_t n) const
{
    double dt = (static_cast<double>(n) / 2 - anchor_phase_) / hz_;
    return anchor_t_ + static_cast<Picos>(std::ceil(dt * 1e12));
}

}  // namespace sim
