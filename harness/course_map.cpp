#include "course_map.h"

#include <algorithm>

namespace harness {

double arrival_radius_north_m() { return kArrivalUnits / sim::Geo::kValuesPerMinute * sim::Geo::kMetresPerMinute; }

double steering_share(int byte) { return std::clamp(byte, 0, kMaxByte) / static_cast<double>(kMaxByte); }

}  // namespace harness
