#include "world/course.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace sim {

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr double kRad = kPi / 180;
}  // namespace

double Geo::west_scale() const { return std::cos(lat_deg_ * kRad); }

Point Geo::from_values(double lat_value, double lon_value) const
{
    return {(lat_value - lat0_) / kValuesPerMinute * kMetresPerMinute,
            (lon_value - lon0_) / kValuesPerMinute * kMetresPerMinute * west_scale()};
}

double Geo::lat_minutes(const Point &p) const { return lat0_ / kValuesPerMinute + p.north / kMetresPerMinute; }

double Geo::lon_minutes(const Point &p) const
{
    return lon0_ / kValuesPerMinute + p.west / (kMetresPerMinute * west_scale());
}

Vehicle::Vehicle(const Config &config, Point start, double heading) : config_(config), pos_(start), heading_(heading) {}

void Vehicle::command(bool toward_growing_angle, double share)
{
    target_rate_ = (toward_growing_angle ? 1 : -1) * share * config_.max_turn_rate;
}

void Vehicle::step(double dt)
{
    rate_ += (target_rate_ - rate_) * (1 - std::exp(-dt / config_.steering_lag));
    heading_ = std::fmod(heading_ + rate_ * dt + 360.0, 360.0);
    double d = config_.speed * dt;
    pos_.north += d * std::cos(heading_ * kRad);
    pos_.west += d * std::sin(heading_ * kRad);
    distance_ += d;
}

unsigned nmea_checksum(std::string_view body)
{
    unsigned sum = 0;
    for (char c : body) sum ^= static_cast<unsigned char>(c);
    return sum;
}

std::string nmea_sentence(const std::string &body, unsigned spoil)
{
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", (nmea_checksum(body) ^ spoil) & 0xFF);
    return "$" + body + tail;
}

bool NmeaFound::gga() const
{
    const std::string_view a = field(0);
    auto address = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    return fields.size() > 1 && a.size() == 5 && a.ends_with("GA") && std::all_of(a.begin(), a.end(), address);
}

std::vector<NmeaFound> nmea_find(std::string_view text)
{
    // Read as the firmware stores a window: unprintable bytes are NUL.
    auto at = [&](std::size_t k) -> char {
        if (k >= text.size()) return 0;
        unsigned char c = static_cast<unsigned char>(text[k]);
        return c >= 32 && c <= 126 ? static_cast<char>(c) : 0;
    };
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::vector<NmeaFound> found;
    for (std::size_t from = text.find('$'); from != std::string_view::npos; from = text.find('$', from + 1)) {
        std::size_t star = from + 1;
        while (at(star) != '*' && at(star) != 0 && at(star) != '$') ++star;
        if (at(star) != '*') continue;
        const std::string_view body = text.substr(from + 1, star - from - 1);
        const int hi = hex(at(star + 1)), lo = hex(at(star + 2));
        NmeaFound f{from, std::min(star + 3, text.size()), {std::string()},
                    hi >= 0 && lo >= 0 && static_cast<unsigned>(hi * 16 + lo) == nmea_checksum(body)};
        for (char c : body) {
            if (c == ',') f.fields.emplace_back();
            else f.fields.back().push_back(c);
        }
        found.push_back(std::move(f));
    }
    return found;
}

UtcTime course_clock(double t_seconds)
{
    // Days since 1970-01-01 to a date, in the proleptic Gregorian calendar.
    constexpr long kNoonDay = 20807;  // 2026-12-20
    const double from_midnight = 43200.0 + std::max(0.0, t_seconds);
    const long days = kNoonDay + static_cast<long>(std::floor(from_midnight / 86400.0));
    const double in_day = from_midnight - std::floor(from_midnight / 86400.0) * 86400.0;
    const long z = days + 719468, era = z / 146097, doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    const long d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
    const long whole = static_cast<long>(std::floor(in_day));
    return {static_cast<int>(yoe + era * 400 + (m <= 2)), static_cast<int>(m), static_cast<int>(d),
            static_cast<int>(whole / 3600), static_cast<int>(whole / 60 % 60), in_day - static_cast<double>(whole / 60 * 60)};
}

namespace {

// ddmm.mmmm (or dddmm.mmmm) for minutes past a whole degree; minutes
// outside 0..60 (the rover past the degree's line) move to the degree they
// fall in.
void degrees_minutes(char *out, std::size_t size, int degree_digits, int degrees, double minutes)
{
    if (minutes < 0 || minutes >= 60) {
        const double whole = std::floor(minutes / 60);
        degrees += static_cast<int>(whole);
        minutes -= whole * 60;
    }
    char m[16];
    std::snprintf(m, sizeof m, "%07.4f", minutes);
    if (m[0] == '6') {
        // Within half a ten-thousandth below the next degree: printed as it.
        ++degrees;
        std::snprintf(m, sizeof m, "%07.4f", 0.0);
    }
    std::snprintf(out, size, "%0*d%s", degree_digits, degrees, m);
}

}  // namespace

std::string nmea_epoch(const Geo &geo, const Point &p, double t_seconds, double course_deg, double speed_mps)
{
    const UtcTime utc = course_clock(std::floor(t_seconds));
    const int hh = utc.hour, mm = utc.minute, ss = static_cast<int>(utc.second);
    char time[16], lat_s[32], lon_s[32], buf[256];
    std::snprintf(time, sizeof time, "%02d%02d%02d.00", hh, mm, ss);
    degrees_minutes(lat_s, sizeof lat_s, 2, geo.lat_deg(), geo.lat_minutes(p));
    degrees_minutes(lon_s, sizeof lon_s, 3, geo.lon_deg(), geo.lon_minutes(p));
    std::string out;
    std::snprintf(buf, sizeof buf, "GPGGA,%s,%s,N,%s,W,1,08,0.9,102.0,M,-34.0,M,,", time, lat_s, lon_s);
    out += nmea_sentence(buf);
    out += nmea_sentence("GPGSA,A,3,02,05,12,15,19,24,25,29,,,,,1.6,0.9,1.3");
    out += nmea_sentence("GPGSV,3,1,10,02,45,112,44,05,31,250,41,12,68,301,46,15,12,045,33");
    out += nmea_sentence("GPGSV,3,2,10,19,22,180,38,24,55,077,45,25,40,310,42,29,18,140,36");
    out += nmea_sentence("GPGSV,3,3,10,31,05,020,,32,08,200,");
    // RMC's course is true, clockwise from north: the firmware's angle is
    // counter-clockwise.
    double true_course = std::fmod(360.0 - course_deg, 360.0);
    std::snprintf(buf, sizeof buf, "GPRMC,%s,A,%s,N,%s,W,%.1f,%.1f,%02d%02d%02d,,,A", time, lat_s, lon_s,
                  speed_mps / 0.514444, true_course, utc.day, utc.month, utc.year % 100);
    out += nmea_sentence(buf);
    return out;
}

double distance(const Point &a, const Point &b) { return std::hypot(a.north - b.north, a.west - b.west); }

double distance_to_segment(const Point &p, const Point &a, const Point &b)
{
    double dx = b.north - a.north, dy = b.west - a.west;
    double len2 = dx * dx + dy * dy;
    double u = len2 > 0 ? ((p.north - a.north) * dx + (p.west - a.west) * dy) / len2 : 0;
    u = std::clamp(u, 0.0, 1.0);
    return distance(p, {a.north + u * dx, a.west + u * dy});
}

}  // namespace sim
