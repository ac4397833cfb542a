// Keeps simulated time at a pace: so many simulated seconds per real
// second, or as fast as it goes. It is asked at moments of simulated time
// and tells how long to sleep so that the run is not ahead of its pace.
// A run that cannot keep up is not pushed to catch up later: it lets its
// reference go and goes on from where it is.
#pragma once

#include <chrono>
#include <optional>

#include "chip/clock.h"

namespace live {

class Pacer {
public:
    using Wall = std::chrono::steady_clock::time_point;
    // Further behind its pace than this, the run takes its reference anew.
    static constexpr std::chrono::milliseconds kMaxLag{250};

    // none: as fast as it goes.
    explicit Pacer(std::optional<double> pace = std::nullopt) : pace_(pace) {}

    // From simulated time t at wall time w.
    void set_pace(std::optional<double> pace, sim::Picos t, Wall w)
    {
        pace_ = pace;
        restart(t, w);
    }
    std::optional<double> pace() const { return pace_; }
    // After a pause: the time paused does not count.
    void restart(sim::Picos t, Wall w)
    {
        sim0_ = t;
        wall0_ = w;
        anchored_ = true;
    }
    // How long to sleep at simulated time t, wall time w, to keep the pace.
    std::chrono::nanoseconds wait(sim::Picos t, Wall w);
    // Simulated time that passes per real second while paced: how long
    // the run may go between two looks at the wall clock.
    sim::Picos step() const;

private:
    std::optional<double> pace_;
    sim::Picos sim0_ = 0;
    Wall wall0_{};
    bool anchored_ = false;
};

}  // namespace live
