// What the firmware promises and what everything around it relies on: its
// waypoint table, where the index holds, how close counts as arrived, the
// shape of a steering burst, the greeting of a power-up, and how a position
// field becomes the value that guidance works with. One copy, held against
// the firmware itself by tests/test_contract.cpp.
#pragma once

#include <array>
#include <string_view>

namespace harness {

struct Waypoint {
    int lat_value, lon_value;  // position values: minutes x 600000 within the degree
};

// The table the firmware's main assigns, entries 0..kLastWaypoint.
inline constexpr std::array<Waypoint, 11> kWaypoints = {{
    {1187400, 3083400}, {1182000, 3074400}, {1175400, 3069600}, {1168200, 3067800},
    {1159800, 3067200}, {1146000, 3067200}, {1140000, 3051600}, {1134600, 3034800},
    {1131600, 3020400}, {1122000, 3009600}, {1187400, 3083400},
}};
// The index holds here once the course is done.
inline constexpr int kLastWaypoint = 10;
static_assert(kLastWaypoint + 1 == static_cast<int>(kWaypoints.size()));

// A waypoint is reached once the distance in position units falls below this.
inline constexpr double kArrivalUnits = 8000;

// Each guidance cycle sends one burst of equal frames: the heading error,
// capped.
inline constexpr int kBurstFrames = 50;
inline constexpr int kMaxByte = 55;

// How the firmware reads the receiver: a window of kGpsWindow receive
// calls, each of which waits up to kGpsReceiveTimeoutUs for a character
// to begin; a position comes from a sentence that lies whole in one window.
inline constexpr int kGpsWindow = 256;
inline constexpr long kGpsReceiveTimeoutUs = 500000;

// The first console text of every power-up.
inline constexpr std::string_view kGreeting = "Now we are talking!\n";

// The position value the firmware makes of a well-formed ddmm.mmmm or
// dddmm.mmmm field: minutes x 600000 + ten-thousandths x 60. A field
// without its point where it belongs gives 0.
long position_value(std::string_view field);

}  // namespace harness
