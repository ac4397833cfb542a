// The world a course is driven in: a flat-earth map, and a small rover that
// drives on it. Positions are metres north and west of the map's origin,
// given as position values past the map's whole degrees north and west
// (the report labels its positions N and W). Angles follow the firmware's convention: degrees from
// north (growing latitude) toward west (growing longitude value), so a turn
// to the left grows the angle.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "chip/clock.h"

namespace sim {

struct Point {
    double north = 0, west = 0;  // metres from the map's origin
};

class Geo {
public:
    static constexpr double kMetresPerMinute = 1852.0;  // of latitude
    static constexpr double kValuesPerMinute = 600000.0;

    // Whole degrees north and west, and the origin in position values
    // (minutes x 600000 past them).
    Geo(int lat_deg, int lon_deg, double origin_lat_value, double origin_lon_value)
        : lat_deg_(lat_deg), lon_deg_(lon_deg), lat0_(origin_lat_value), lon0_(origin_lon_value)
    {
    }

    int lat_deg() const { return lat_deg_; }
    int lon_deg() const { return lon_deg_; }
    // cos(latitude) at the map's whole degree: one scale for the whole
    // map, as the firmware's table holds one degree.
    double west_scale() const;
    Point from_values(double lat_value, double lon_value) const;
    // Minutes past the whole degree at a point.
    double lat_minutes(const Point &p) const;
    double lon_minutes(const Point &p) const;
    // Signed decimal degrees (west negative), for GPX.
    double latitude(const Point &p) const { return lat_deg_ + lat_minutes(p) / 60; }
    double longitude(const Point &p) const { return -(lon_deg_ + lon_minutes(p) / 60); }

private:
    int lat_deg_, lon_deg_;
    double lat0_, lon0_;
};

// A kinematic rover: constant ground speed; its turn rate follows the
// steering command through a first-order lag; the command is a share of
// full steering (0..1) toward growing or falling angle.
class Vehicle {
public:
    struct Config {
        double speed = 1.5;          // m/s
        double max_turn_rate = 30;   // deg/s at full steering
        double steering_lag = 0.5;   // s, time constant
    };

    Vehicle(const Config &config, Point start, double heading);
    void command(bool toward_growing_angle, double share);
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

// The course's clock, in UTC: simulated time 0 is noon on 20 December
// 2026, the date its RMC sentences and its GPX track carry, whatever day
// the run is made on; a run past midnight goes on into the next day.
struct UtcTime {
    int year, month, day, hour, minute;
    double second;
};
UtcTime course_clock(double t_seconds);

// The sentences a receiver sends in one epoch for a position: GGA, GSA,
// GSV (three) and RMC, with right checksums, 4 decimals of minutes, past
// the map's degrees (a position past a whole-degree line carries the
// degree beyond it, as a receiver's would).
std::string nmea_epoch(const Geo &geo, const Point &p, double t_seconds, double course_deg, double speed_mps);
// "$...*hh\r\n" around a sentence body. A `spoil` of 1 to 255 is XORed into
// the checksum: a sentence that looks right but for its checksum.
std::string nmea_sentence(const std::string &body, unsigned spoil = 0);
// The XOR of the characters between "$" and "*".
unsigned nmea_checksum(std::string_view body);

// A sentence in a stream of bytes as a reader of the line takes it: "$",
// printable characters up to "*", and two characters that are its checksum
// when they are the hexadecimal digits of the XOR of the characters
// between. A "$" or a byte that is not printable before the "*" cuts it:
// no sentence.
struct NmeaFound {
    std::size_t from, to;             // [from, to) covers "$" up to the second digit
    std::vector<std::string> fields;  // by commas, the address first
    bool checksum_ok;

    // "" past the last field.
    std::string_view field(std::size_t i) const { return i < fields.size() ? fields[i] : std::string_view(); }
    // A five-character address ending in "GA": the kind the firmware takes
    // positions from, latitude in field 2 and longitude in field 4.
    bool gga() const;
};
std::vector<NmeaFound> nmea_find(std::string_view text);

// Distance from p to the segment a-b, metres.
double distance_to_segment(const Point &p, const Point &a, const Point &b);
double distance(const Point &a, const Point &b);

}  // namespace sim
