// The course in the world: the waypoint table placed on the Earth, and a
// small rover that drives it. Positions are flat-earth metres north and
// west of the first waypoint, which lies at the table's minutes past 45 N
// and 75 W (the report labels its positions N and W). Angles follow the
// firmware's convention: degrees from north (growing latitude) toward west
// (growing longitude value), so a turn to the left grows the angle.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "chip/clock.h"

namespace sim {

struct Waypoint {
    int lat_value, lon_value;  // position values: minutes x 600000 within the degree
};

// The firmware's waypoint table, entries 0..10.
inline constexpr std::array<Waypoint, 11> kCourse = {{
    {1187400, 3083400}, {1182000, 3074400}, {1175400, 3069600}, {1168200, 3067800},
    {1159800, 3067200}, {1146000, 3067200}, {1140000, 3051600}, {1134600, 3034800},
    {1131600, 3020400}, {1122000, 3009600}, {1187400, 3083400},
}};
// The firmware's arrival radius, in position units.
inline constexpr double kArrivalUnits = 8000;

struct Point {
    double north = 0, west = 0;  // metres from waypoint 0
};

class Geo {
public:
    static constexpr double kLatDeg = 45, kLonDeg = 75;  // whole degrees, N and W
    static constexpr double kMetresPerMinute = 1852.0;   // of latitude

    static double west_scale();  // cos(latitude) at the course
    static Point from_values(double lat_value, double lon_value);
    static Point waypoint(std::size_t i) { return from_values(kCourse.at(i).lat_value, kCourse.at(i).lon_value); }
    // Minutes past the whole degree at a point.
    static double lat_minutes(const Point &p);
    static double lon_minutes(const Point &p);
    // Signed decimal degrees (west negative), for GPX.
    static double latitude(const Point &p) { return kLatDeg + lat_minutes(p) / 60; }
    static double longitude(const Point &p) { return -(kLonDeg + lon_minutes(p) / 60); }
};

// A kinematic rover: constant ground speed; its turn rate follows the
// steering command through a first-order lag; the command is the last byte
// the steering controller received, as a share of 55, in the direction its
// direction line gave.
class Vehicle {
public:
    struct Config {
        double speed = 1.5;          // m/s
        double max_turn_rate = 30;   // deg/s at a byte of 55
        double steering_lag = 0.5;   // s, time constant
    };

    Vehicle(const Config &config, Point start, double heading);
    void command(bool toward_growing_angle, int byte);
    void step(double dt);

    const Point &position() const { return pos_; }
    double heading() const { return heading_; }  // 0..360
    double distance() const { return distance_; }
    const Config &config() const { return config_; }

private:
    Config config_;
    Point pos_;
    double heading_;
    double rate_ = 0, target_rate_ = 0;
    double distance_ = 0;
};

// The sentences a receiver sends in one epoch for a position: GGA, GSA,
// GSV (three) and RMC, with right checksums, 4 decimals of minutes.
std::string nmea_epoch(const Point &p, double t_seconds, double course_deg, double speed_mps);
// "$...*hh\r\n" around a sentence body.
std::string nmea_sentence(const std::string &body);

// Distance from p to the segment a-b, metres.
double distance_to_segment(const Point &p, const Point &a, const Point &b);
double distance(const Point &a, const Point &b);

}  // namespace sim
