/*
 * Each epoch applies the last steering command, updates the compass, then builds the receiver's
 * sentences from a noisy copy of the position, leaving the vehicle's own pose exact. Noise comes
 * from one seeded generator, so the order of draws is part of a run's repeatability.
 */
#include "world.h"

#include <cmath>

#include "course_map.h"

namespace harness {

World::World(const Config &config, const Course &course, sim::Compass *compass)
    : config_(config), map_(course_map(course)), vehicle_(config.vehicle, waypoint_point(course, 0), 0.0),
      compass_(compass),
      rng_(config.seed)
{
}

void World::start()
{
    shown_ = vehicle_.heading();
    if (compass_) compass_->set_heading(shown_, 0);
}

std::string World::epoch(sim::Picos t)
{
    // The command is not cleared, so it is applied again each epoch until a newer one replaces it.
    if (command_) vehicle_.command(command_->first, steering_share(command_->second));
    // The compass's noise is drawn before the receiver's, every epoch.
    if (compass_) {
        const double shown = vehicle_.heading() + config_.compass_noise * unit_(rng_);
        if (compass_follows_) {
            compass_->set_heading(shown, t);
            shown_ = shown;
        }
    }
    sim::Point p = vehicle_.position();
    p.north += config_.gps_noise * unit_(rng_);
    p.west += config_.gps_noise * unit_(rng_);
    for (const Glitch &g : config_.glitches) {
        // `until` is excluded, and the first matching glitch wins: overlapping ones do not add up.
        // Bearing 90 with 10 metres shifts the report 10 m west.
        if (t < g.from || t >= g.until) continue;
        constexpr double kRad = 3.14159265358979323846 / 180;
        p.north += g.metres * std::cos(g.bearing * kRad);
        p.west += g.metres * std::sin(g.bearing * kRad);
        ++glitched_epochs_;
        break;
    }
    return sim::nmea_epoch(map_, p, sim::to_seconds(t), vehicle_.heading(), vehicle_.config().speed);
}

}  // namespace harness
