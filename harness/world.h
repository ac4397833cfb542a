// The world a course is driven in: the rover, the heading it shows on the
// compass, and the steering command it has yet to take up. It is sampled
// on the receiver's epochs only: the rover takes up the last command then,
// and the compass shows the heading of that instant until the next one. So
// the pose never depends on how long the firmware took over a cycle, and
// both builds see the same world.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "chip/clock.h"
#include "course.h"
#include "devices/sensors.h"
#include "world/course.h"

namespace harness {

class World {
public:
    // The receiver reports positions `metres` off toward `bearing` (degrees
    // from north toward west) in the epochs of [from, until).
    struct Glitch {
        sim::Picos from, until;
        double metres, bearing;
    };
    struct Config {
        sim::Vehicle::Config vehicle;
        double gps_noise = 0;      // m, standard deviation per axis
        double compass_noise = 0;  // degrees, standard deviation
        std::uint64_t seed = 1;
        std::vector<Glitch> glitches = {};
    };

    // The rover starts on the course's waypoint 0 facing north, on the
    // course's map. `compass` is the one that follows its heading, or null
    // (missing or stuck).
    World(const Config &config, const Course &course, sim::Compass *compass);

    // The compass shows the starting heading from power-up.
    void start();
    // The sentences of the receiver's epoch at t.
    std::string epoch(sim::Picos t);
    // The last steering burst's direction and byte, taken up at the next epoch.
    void command(bool direction, int byte) { command_ = {direction, byte}; }
    void step(double seconds) { vehicle_.step(seconds); }
    // Off: the compass keeps what it shows (stuck, or silenced by someone
    // else) until it is on again; its noise is drawn all the same.
    void follow_compass(bool on) { compass_follows_ = on; }

    // A glitch from now on (the live page).
    void add_glitch(const Glitch &g) { config_.glitches.push_back(g); }
    // Epochs sent away from the true position by a glitch.
    std::uint64_t glitched_epochs() const { return glitched_epochs_; }
    // What the compass was last given to show.
    double shown_heading() const { return shown_; }

    const sim::Vehicle &vehicle() const { return vehicle_; }
    const sim::Geo &map() const { return map_; }

private:
    Config config_;
    sim::Geo map_;
    sim::Vehicle vehicle_;
    sim::Compass *compass_;
    bool compass_follows_ = true;
    std::optional<std::pair<bool, int>> command_;
    std::uint64_t glitched_epochs_ = 0;
    double shown_ = 0;
    std::mt19937_64 rng_;
    std::normal_distribution<double> unit_{0.0, 1.0};
};

}  // namespace harness
