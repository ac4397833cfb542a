// A course placed in the world (course_map and waypoint_point, course.h:
// waypoint 0 at the map's origin), and the steering byte as the rover's
// share of full steering.
#pragma once

#include "contract.h"
#include "course.h"
#include "world/course.h"

namespace harness {

// The arrival radius in metres north (the west semi-axis is this times the
// map's west_scale()).
double arrival_radius_north_m();
// A steering byte as the rover takes it up: bytes past the cap steer fully.
double steering_share(int byte);

}  // namespace harness
