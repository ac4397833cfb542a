#include "course_map.h"

#include <algorithm>

namespace harness {

sim::Geo course_map() { return {kWaypoints[0].lat_value, kWaypoints[0].lon_value}; }

sim::Point waypoint_point(std::size_t i)
{
    return course_map().from_values(kWaypoints.at(i).lat_value, kWaypoints.at(i).lon_value);
}

double arrival_radius_north_m() { return kArrivalUnits / sim::Geo::kValuesPerMinute * sim::Geo::kMetresPerMinute; }

double steering_share(int byte) { return std::clamp(byte, 0, kMaxByte) / static_cast<double>(kMaxByte); }

}  // namespace harness
