// What the firmware promises and what everything around it relies on: what
// an entry of its waypoint table is (the table itself: course.h), how close
// counts as arrived, the shape of a steering burst, the greeting of a
// power-up, and how a position field becomes the value that guidance works
// with. One copy, held against the firmware itself by
// tests/test_contract.cpp.
#pragma once

#include <string_view>

namespace harness {

struct Waypoint {
    int lat_value, lon_value;  // position values: minutes x 600000 within the degree
    friend bool operator==(const Waypoint &, const Waypoint &) = default;
};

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
