/*
 * Sums up a drive over the course and writes it as text, as an SVG map and as a GPX track.
 * CourseTally takes samples one by one and gives a summary at the end, while ThinnedTrack keeps a
 * bounded, evenly spaced choice of them. The map is drawn through a MapView, which must have seen
 * the waypoints and the track before it can place a point. Both picture and GPX are built in
 * memory and handed to write_whole once complete.
 */
#include "course_output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "course_map.h"
#include "run_files.h"

namespace navsim {

using harness::kWaypoints;
using harness::waypoint_point;
using sim::Geo;
using sim::Point;

// One entry for each waypoint from the start, so that add and summary can index by waypoint
// number.
CourseTally::CourseTally() { s_.waypoints.resize(kWaypoints.size()); }

void CourseTally::add(const TrackSample &x)
{
    // Set before the target is checked, so that samples without a valid target still move the
    // total time on.
    s_.total_time = x.t;
    if (x.target < 0 || x.target >= static_cast<int>(kWaypoints.size())) return;
    auto &w = s_.waypoints[x.target];
    // Distance counts only towards the waypoint being steered for; passing close to another one
    // leaves that one's figure alone.
    w.closest = std::min(w.closest, sim::distance(x.p, waypoint_point(x.target)));
    // The leg to a target starts at the waypoint before it. Target 0 has none, so the way to it
    // adds no leg offset.
    if (x.target > 0) {
        s_.worst_leg_offset = std::max(
            s_.worst_leg_offset, sim::distance_to_segment(x.p, waypoint_point(x.target - 1), waypoint_point(x.target)));
    }
}

CourseSummary CourseTally::summary(const std::vector<std::pair<double, int>> &advances, double distance_driven,
                                   bool finished) const
{
    // Works on a copy, so the tally stays as it is and can take more samples afterwards.
    CourseSummary s = s_;
    for (const auto &[t, passed] : advances) {
        // The first advance past a waypoint gives its time: of (12.0, 1) and (40.0, 1) the 12.0
        // stays. Numbers outside the course are skipped.
        if (passed >= 0 && passed < static_cast<int>(kWaypoints.size()) && !s.waypoints[passed].reached) {
            s.waypoints[passed].reached = true;
            s.waypoints[passed].reached_at = t;
        }
    }
    s.total_distance = distance_driven;
    s.finished = finished;
    return s;
}

CourseSummary summarize(const std::vector<TrackSample> &track, const std::vector<std::pair<double, int>> &advances,
                        double distance_driven, bool finished)
{
    CourseTally tally;
    for (const auto &x : track) tally.add(x);
    return tally.summary(advances, distance_driven, finished);
}

// Keeps the samples whose running number is a multiple of the stride, and doubles the stride when
// the store is full. With room for 4, samples 0 to 3 are kept; sample 4 thins them to 0 and 2 and
// joins them, and sample 8 leaves 0, 4 and 8. The spacing stays even over the whole drive without
// knowing its length.
void ThinnedTrack::add(const TrackSample &x)
{
    const std::uint64_t index = offered_++;
    if (index % stride_ != 0) {
        latest_ = x;
        return;
    }
    if (kept_.size() == max_) {
        // Every second one goes: those left are the multiples of the new stride.
        stride_ *= 2;
        std::size_t n = 0;
        // Moving in place works because n doesn't run ahead of i.
        for (std::size_t i = 0; i < kept_.size(); i += 2) kept_[n++] = kept_[i];
        kept_.resize(n);
        // With an odd limit the new sample may not fit the doubled stride: with room for 3, sample
        // 3 meets a stride of 2 and only becomes the latest.
        if (index % stride_ != 0) {
            latest_ = x;
            return;
        }
    }
    kept_.push_back(x);
    // The sample just kept is now the newest; an older one left here would be put after it by
    // samples().
    latest_.reset();
}

std::vector<TrackSample> ThinnedTrack::samples() const
{
    std::vector<TrackSample> v = kept_;
    // Adds the newest sample if it was not kept, so the track ends where the drive did. The result
    // can be one longer than the limit.
    if (latest_) v.push_back(*latest_);
    return v;
}

std::string summary_text(const CourseSummary &s)
{
    std::ostringstream o;
    char line[160];
    o << "waypoint  reached at  closest approach\n";
    for (std::size_t i = 0; i < s.waypoints.size(); ++i) {
        const auto &w = s.waypoints[i];
        char closest[32] = "-";  // never steered for
        // A distance not below 1e8 stands for no measurement and leaves the dash.
        if (w.closest < 1e8) std::snprintf(closest, sizeof closest, "%.1f m", w.closest);
        // Both forms fill ten characters in the middle column, so the table stays aligned.
        if (w.reached) std::snprintf(line, sizeof line, "%8zu  %8.1f s  %14s\n", i, w.reached_at, closest);
        else std::snprintf(line, sizeof line, "%8zu  %10s  %14s\n", i, "not", closest);
        o << line;
    }
    std::snprintf(line, sizeof line, "%s in %.1f s, %.1f m driven; largest distance from the straight legs %.1f m\n",
                  s.finished ? "course done" : "course not finished", s.total_time, s.total_distance,
                  s.worst_leg_offset);
    o << line;
    return o.str();
}

namespace {

// The picture is made whole in memory and written in one go.
std::ostringstream open(const std::string &) { return std::ostringstream(); }

}  // namespace

namespace {

// Map view: north up, west to the left, one scale for both axes, room for
// every arrival zone and the whole track.
struct MapView {
    static constexpr double kMargin = 30, kWidth = 900, kTop = 70;
    double minx = 1e9, maxx = -1e9, miny = 1e9, maxy = -1e9, scale = 1, height = 0;

    // The extents must be complete before the scale is taken from them. The width is fixed and the
    // height follows: 420 m across fill the 840 pixels between the margins at 2 pixels per metre.
    // The radius around each waypoint also keeps the extent from being zero.
    explicit MapView(const std::vector<TrackSample> &track)
    {
        for (std::size_t i = 0; i < kWaypoints.size(); ++i) extend(waypoint_point(i), harness::arrival_radius_north_m());
        for (const auto &x : track) extend(x.p, 2);
        scale = (kWidth - 2 * kMargin) / (maxx - minx);
        height = (maxy - miny) * scale + 2 * kMargin + kTop;
    }
    void extend(const Point &p, double r)
    {
        // Points count metres to the west, so the sign is turned to make x grow eastwards.
        minx = std::min(minx, -p.west - r);
        maxx = std::max(maxx, -p.west + r);
        miny = std::min(miny, p.north - r);
        maxy = std::max(maxy, p.north + r);
    }
    double X(const Point &p) const { return kMargin + (-p.west - minx) * scale; }
    // Measured down from the northernmost edge, as SVG's y grows downwards; kTop leaves room for
    // the two lines of heading.
    double Y(const Point &p) const { return kTop + (maxy - p.north) * scale; }
};

// The planned legs and the arrival zones.
void svg_course(std::ostream &f, const MapView &v)
{
    const double ry = harness::arrival_radius_north_m();  // north semi-axis
    const double rx = ry * Geo::west_scale();             // west semi-axis
    char b[256];
    f << "<polyline fill=\"none\" stroke=\"#999\" stroke-width=\"2\" points=\"";
    for (std::size_t i = 0; i < kWaypoints.size(); ++i) f << v.X(waypoint_point(i)) << ',' << v.Y(waypoint_point(i)) << ' ';
    f << "\"/>\n";
    // Stops before the last waypoint: it lies on waypoint 0 and its zone would be drawn twice.
    for (std::size_t i = 0; i + 1 < kWaypoints.size(); ++i) {
        Point p = waypoint_point(i);
        std::snprintf(b, sizeof b,
                      "<ellipse cx=\"%.1f\" cy=\"%.1f\" rx=\"%.1f\" ry=\"%.1f\" fill=\"none\" stroke=\"#e08000\" "
                      "stroke-dasharray=\"4 3\"/>\n",
                      v.X(p), v.Y(p), rx * v.scale, ry * v.scale);
        f << b;
    }
}

// Waypoint labels: number, time reached.
void svg_labels(std::ostream &f, const MapView &v, const CourseSummary &s)
{
    auto when = [&](std::size_t i) {
        const auto &w = s.waypoints[i];
        return w.reached ? std::to_string(static_cast<int>(std::lround(w.reached_at))) + " s" : std::string("not reached");
    };
    constexpr std::size_t last = harness::kLastWaypoint;
    // The one label at the shared place carries both times, the start's and the return's.
    auto reached = [&](std::size_t i) { return i == 0 ? when(0) + ", back at " + when(last) : when(i); };
    char b[256];
    for (std::size_t i = 0; i < kWaypoints.size(); ++i) {
        Point p = waypoint_point(i);
        if (i == last) continue;  // shares waypoint 0's place
        std::string label = i == 0 ? "0 and " + std::to_string(last) + ": start and end" : std::to_string(i);
        std::snprintf(b, sizeof b,
                      "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4\" fill=\"#e08000\"/>\n<text x=\"%.1f\" y=\"%.1f\" "
                      "font-weight=\"bold\">%s</text>\n<text x=\"%.1f\" y=\"%.1f\" fill=\"#444\">%s</text>\n",
                      v.X(p), v.Y(p), v.X(p) + 7, v.Y(p) - 6, label.c_str(), v.X(p) + 7, v.Y(p) + 9, reached(i).c_str());
        f << b;
    }
}

}  // namespace

void write_svg(const std::string &path, const std::vector<TrackSample> &track,
               const std::vector<TrackSample> &reports, const CourseSummary &s)
{
    // Made first, as the picture's height and all positions come from it.
    const MapView v(track);
    const double margin = MapView::kMargin, width = MapView::kWidth;
    auto f = open(path);
    char b[256];
    std::snprintf(b, sizeof b,
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                  "font-family=\"sans-serif\" font-size=\"13\">\n",
                  width, v.height, width, v.height);
    f << b << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    std::snprintf(b, sizeof b,
                  "<text x=\"%.0f\" y=\"24\" font-size=\"17\" font-weight=\"bold\">%s: %.0f s, %.0f m driven, "
                  "at most %.1f m off the straight legs</text>\n",
                  margin, s.finished ? "Course driven" : "Course NOT finished", s.total_time, s.total_distance,
                  s.worst_leg_offset);
    f << b;
    f << "<text x=\"" << margin
      << "\" y=\"46\" fill=\"#444\">grey: the course; dashed: arrival zones; blue: the track driven, "
         "a dot at each report; north is up</text>\n";
    // Order in the file is order of painting: the course lies under the track, and the track under
    // the report dots.
    svg_course(f, v);
    // The track and the report marks.
    f << "<polyline fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"2\" points=\"";
    for (const auto &x : track) f << v.X(x.p) << ',' << v.Y(x.p) << ' ';
    f << "\"/>\n";
    for (const auto &r : reports) {
        std::snprintf(b, sizeof b, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"2.2\" fill=\"#1f5fbf\"/>\n", v.X(r.p), v.Y(r.p));
        f << b;
    }
    svg_labels(f, v, s);  // last, on top
    // Scale bar: 50 m.
    double bar = 50 * v.scale, bx = margin, by = v.height - 15;
    std::snprintf(b, sizeof b,
                  "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"black\" stroke-width=\"3\"/>\n"
                  "<text x=\"%.1f\" y=\"%.1f\">50 m</text>\n",
                  bx, by, bx + bar, by, bx + bar + 6, by + 4);
    f << b << "</svg>\n";
    write_whole(path, f.str());
}

// The waypoints come before the track, as the GPX format orders them. Positions go back from
// metres to degrees through the course map; seven decimals are about a centimetre.
void write_gpx(const std::string &path, const std::vector<TrackSample> &track)
{
    auto f = open(path);
    f << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<gpx version=\"1.1\" creator=\"navsim\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n";
    char b[200];
    const sim::Geo map = harness::course_map();
    for (std::size_t i = 0; i < kWaypoints.size(); ++i) {
        Point p = waypoint_point(i);
        std::snprintf(b, sizeof b, "  <wpt lat=\"%.7f\" lon=\"%.7f\"><name>WP%zu</name></wpt>\n", map.latitude(p),
                      map.longitude(p), i);
        f << b;
    }
    f << "  <trk><name>navsim course</name><trkseg>\n";
    for (const auto &x : track) {
        // Rounded to tenths before the clock is split up. Otherwise 59.96 s would print as "60.0"
        // within the old minute; this way it becomes 60 and the minute moves on.
        const sim::UtcTime u = sim::course_clock(static_cast<double>(std::lround(x.t * 10)) / 10);
        std::snprintf(b, sizeof b,
                      "    <trkpt lat=\"%.7f\" lon=\"%.7f\"><time>%04d-%02d-%02dT%02d:%02d:%04.1fZ</time></trkpt>\n",
                      map.latitude(x.p), map.longitude(x.p), u.year, u.month, u.day, u.hour, u.minute, u.second);
        f << b;
    }
    f << "  </trkseg></trk>\n</gpx>\n";
    write_whole(path, f.str());
}

}  // namespace navsim
