// The compass and the encoder as the firmware sees them on its pins.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "chip/clock.h"
#include "chip/gpio.h"

namespace sim {

// A high pulse every period whose width encodes the heading in the
// firmware's terms: heading = |w/100us - 373|. A heading H (whole degrees,
// 0..359) is sent as w = (373 - H) x 100 us + 50 us, in the middle of its
// 100 us step, so polling jitter cannot move it to the next degree. Each
// pulse carries the heading in effect when its period begins, however
// late the line is first looked at. No heading: no pulse.
class Compass {
public:
    static constexpr Picos kPeriod = ms(50);

    explicit Compass(std::optional<double> heading = 0.0) { set_heading(heading, 0); }
    // The heading shown by every period that begins at or after `from`
    // (times given must not decrease).
    void set_heading(std::optional<double> heading, Picos from);
    std::optional<int> heading() const { return changes_.back().heading; }
    bool level(Picos t);
    Picos next_change(Picos t);
    Gpio::Source source()
    {
        return {[this](Picos t) { return level(t); }, [this](Picos t) { return next_change(t); }};
    }
    // The changes of the line in (from, to], for a trace.
    template <class F> void edges(Picos from, Picos to, F &&f);

    static Picos width_for(int heading) { return us((373 - heading) * 100 + 50); }

private:
    Picos width_at(std::uint64_t period_index);

    struct Change {
        Picos from;
        std::optional<int> heading;
    };
    // Oldest first; the ones a trace lagging behind the line may still ask
    // about are kept.
    std::deque<Change> changes_;
    std::uint64_t cached_period_ = UINT64_MAX;
    Picos cached_width_ = 0;
    // The line holds held_level_ over [held_from_, held_to_): polling reads
    // it many times per pulse.
    Picos held_from_ = 1, held_to_ = 0;
    bool held_level_ = false;
};

// A square wave whose frequency may change; its phase stays continuous,
// so the cycles seen over a window are the frequency integrated over it.
// Low for the first half of each cycle.
//
// Glitches: short spurious pulses against the wave's level (a spike while
// it is low, a dip while it is high), at seeded random moments. Time is cut
// into slots of 1 ms; a slot holds at most one glitch, wholly inside it, so
// the line's level at any moment is a pure function of that moment.
class Encoder {
public:
    struct Glitches {
        double per_second = 0;  // at most 1000
        Picos min_width = 0, max_width = 0;
        std::uint64_t seed = 1;
    };
    static constexpr Picos kGlitchSlot = ms(1);

    explicit Encoder(double hz = 0) : hz_(hz) {}
    void set_frequency(double hz, Picos now);
    double frequency() const { return hz_; }
    void set_glitches(const Glitches &g)
    {
        glitches_ = g;
        slot_from_ = 1;
        slot_to_ = 0;
        quiet_from_ = quiet_to_ = 0;
    }
    // Glitches that begin in [from, to).
    std::uint64_t glitches_in(Picos from, Picos to) const;
    bool level(Picos t) const { return wave_level(t) != in_glitch(t); }
    bool wave_level(Picos t) const;
    // The next change after t of the wave or of a glitch.
    Picos next_change(Picos t) const;
    Gpio::Source source()
    {
        return {[this](Picos t) { return level(t); }, [this](Picos t) { return next_change(t); }};
    }
    // Whole half cycles up to t.
    std::uint64_t half_cycles(Picos t) const;
    template <class F> void edges(Picos from, Picos to, F &&f);
    // Time of half cycle n (n >= the half cycles at the last frequency change).
    Picos half_cycle_time(std::uint64_t n) const;

private:
    // The glitch of slot k, if it has one: [begin, end).
    bool glitch_of(std::uint64_t slot, Picos &begin, Picos &end) const;
    bool in_glitch(Picos t) const;
    // Brings the cached span of the wave's level to the one holding t.
    void span_of(Picos t) const;

    double hz_;
    Glitches glitches_;
    // The slot polling reads in, [slot_from_, slot_to_), and its glitch,
    // [cached_begin_, cached_end_), empty if none.
    mutable Picos slot_from_ = 1, slot_to_ = 0;
    mutable Picos cached_begin_ = 0, cached_end_ = 0;
    // Slots [quiet_from_, quiet_to_) hold no glitch: looking ahead for the
    // next change, polling passes over the same slots again and again.
    mutable std::uint64_t quiet_from_ = 0, quiet_to_ = 0;
    Picos anchor_t_ = 0;
    double anchor_phase_ = 0;  // cycles at anchor_t_
    // The level holds from span_from_ until span_to_ (exclusive); polling
    // asks far more often than the level changes.
    mutable Picos span_from_ = 1, span_to_ = 0;
    mutable bool span_level_ = false;
};

template <class F> void Compass::edges(Picos from, Picos to, F &&f)
{
    for (std::uint64_t k = from / kPeriod; k * kPeriod <= to; ++k) {
        Picos rise = k * kPeriod, w = width_at(k);
        if (w == 0) continue;
        if (rise > from && rise <= to) f(rise, true);
        if (rise + w > from && rise + w <= to) f(rise + w, false);
    }
}

template <class F> void Encoder::edges(Picos from, Picos to, F &&f)
{
    if (hz_ <= 0) return;
    for (std::uint64_t n = half_cycles(from) + 1;; ++n) {
        Picos t = half_cycle_time(n);
        if (t > to) break;
        if (t > from) f(t, (n & 1) != 0);
    }
}

}  // namespace sim
