// Periodic pin sources, pure functions of time in whole picoseconds, so a
// run of hours has its edges exactly where the first second put them.
#pragma once

#include <cstdint>
#include <optional>

#include "chip/clock.h"
#include "chip/gpio.h"

namespace sim {

// A high pulse `high` long every `period`, rising at phase + n*period for
// every integer n. high == 0 never pulses (always low; period may then be
// 0 too); high >= period is always high.
class PulseSource {
public:
    struct Config {
        Picos period;
        Picos high;
        Picos phase = 0;
    };

    explicit PulseSource(const Config &config);

    bool level(Picos t) const;
    // The first change after t, none if the level never changes.
    std::optional<Picos> next_edge(Picos t) const;
    // A pin source holding a copy of this one.
    Gpio::Source source() const
    {
        return {[p = *this](Picos t) { return p.level(t); },
                [p = *this](Picos t) { return p.next_edge(t).value_or(kNever); }};
    }

    const Config &config() const { return config_; }

private:
    bool steady() const { return config_.high == 0 || config_.high >= config_.period; }
    // Time since the last rising edge.
    Picos into_period(Picos t) const;

    Config config_;
};

// 50 % duty at `hz`: low for the first half period from power-up, high for
// the second. 0 Hz is steady low. The frequency is kept to a micro-hertz;
// a whole number of hertz is exact.
class SquareWave {
public:
    explicit SquareWave(double hz);

    bool level(Picos t) const { return half_periods(t) & 1; }
    // The first change after t, none at 0 Hz.
    std::optional<Picos> next_edge(Picos t) const;
    Gpio::Source source() const
    {
        return {[w = *this](Picos t) { return w.level(t); },
                [w = *this](Picos t) { return w.next_edge(t).value_or(kNever); }};
    }

    double frequency() const { return static_cast<double>(twice_uhz_) / 2e6; }

private:
    // Whole half periods since power-up at t.
    std::uint64_t half_periods(Picos t) const;

    std::uint64_t twice_uhz_;  // 2 * frequency in micro-hertz: half periods per 1e18 ps
};

}  // namespace sim
