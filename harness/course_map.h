// The contract's waypoints placed in the world: the map has waypoint 0 at
// its origin, and the steering byte becomes the rover's share of full
// steering.
#pragma once

#include <cstddef>

#include "contract.h"
#include "world/course.h"

namespace harness {

sim::Geo course_map();
// Waypoint i of the table on the course map.
sim::Point waypoint_point(std::size_t i);
// The arrival radius in metres north (the west semi-axis is this times
// Geo::west_scale()).
double arrival_radius_north_m();
// A steering byte as the rover takes it up: bytes past the cap steer fully.
double steering_share(int byte);

}  // namespace harness
