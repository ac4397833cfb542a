#include "parts/pulse.h"

#include <cmath>
#include <stdexcept>

namespace sim {

namespace {

__extension__ typedef unsigned __int128 Wide;  // t * rate outgrows 64 bits within a second

// t (ps) * twice the frequency (uHz) / this = half periods elapsed.
constexpr Wide kPicosMicrohertz = static_cast<Wide>(kPicosPerSecond) * 1'000'000u;

}  // namespace

PulseSource::PulseSource(const Config &config) : config_(config)
{
    if (config.period == 0 && config.high != 0)
        throw std::invalid_argument("pulse source: a pulse needs a period");
}

Picos PulseSource::into_period(Picos t) const
{
    const Picos p = config_.period;
    return (t % p + p - config_.phase % p) % p;
}

bool PulseSource::level(Picos t) const
{
    if (config_.high == 0) return false;
    if (config_.high >= config_.period) return true;
    return into_period(t) < config_.high;
}

std::optional<Picos> PulseSource::next_edge(Picos t) const
{
    if (steady()) return std::nullopt;
    const Picos u = into_period(t);
    return t + (u < config_.high ? config_.high - u : config_.period - u);
}

SquareWave::SquareWave(double hz)
{
    // At most half a terahertz keeps every half period at least a picosecond.
    if (!(hz >= 0) || !(hz <= 0.5e12))
        throw std::invalid_argument("square wave: the frequency must lie in 0 .. 0.5 THz");
    twice_uhz_ = static_cast<std::uint64_t>(std::llround(2 * hz * 1e6));
}

std::uint64_t SquareWave::half_periods(Picos t) const
{
    return static_cast<std::uint64_t>(static_cast<Wide>(t) * twice_uhz_ / kPicosMicrohertz);
}

std::optional<Picos> SquareWave::next_edge(Picos t) const
{
    if (twice_uhz_ == 0) return std::nullopt;
    // Half period k ends at the first t with t * rate >= k * 1e18.
    const Wide k = half_periods(t) + 1;
    return static_cast<Picos>((k * kPicosMicrohertz + twice_uhz_ - 1) / twice_uhz_);
}

}  // namespace sim
