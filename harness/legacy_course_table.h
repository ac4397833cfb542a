// The waypoint table under the names it had in sim/world before the
// contract took it over, for bench/crosstrack_cost.cpp until it names the
// contract itself (force-included by bench/CMakeLists.txt; nothing else may
// use it).
#pragma once

#include "contract.h"

namespace sim {
using Waypoint = harness::Waypoint;
inline constexpr const auto &kCourse = harness::kWaypoints;
}  // namespace sim
