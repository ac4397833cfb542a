#include "course_output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "course_map.h"
#include "run_files.h"

namespace harness {


using sim::Geo;
using sim::Point;

CourseTally::CourseTally(const Course &course) : course_(&course) { s_.waypoints.resize(course.waypoints.size()); }

void CourseTally::add(const TrackSample &x)
{
    s_.total_time = x.t;
    if (x.target < 0 || x.target >= static_cast<int>(course_->waypoints.size())) return;
    const auto target = static_cast<std::size_t>(x.target);
    auto &w = s_.waypoints[target];
    w.closest = std::min(w.closest, sim::distance(x.p, waypoint_point(*course_, target)));
    if (x.target > 0) {
        s_.worst_leg_offset = std::max(s_.worst_leg_offset, sim::distance_to_segment(x.p, waypoint_point(*course_, target - 1),
                                                                                     waypoint_point(*course_, target)));
    }
}

CourseSummary CourseTally::summary(const std::vector<std::pair<double, int>> &advances, double distance_driven,
                                   bool finished) const
{
    CourseSummary s = s_;
    const int n = static_cast<int>(course_->waypoints.size());
    for (const auto &[t, passed] : advances) {
        if (passed >= 0 && passed < n && !s.waypoints[passed].reached) {
            s.waypoints[passed].reached = true;
            s.waypoints[passed].reached_at = t;
        }
    }
    s.total_distance = distance_driven;
    s.finished = finished;
    return s;
}

CourseSummary summarize(const Course &course, const std::vector<TrackSample> &track,
                        const std::vector<std::pair<double, int>> &advances, double distance_driven, bool finished)
{
    CourseTally tally(course);
    for (const auto &x : track) tally.add(x);
    return tally.summary(advances, distance_driven, finished);
}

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
        for (std::size_t i = 0; i < kept_.size(); i += 2) kept_[n++] = kept_[i];
        kept_.resize(n);
        if (index % stride_ != 0) {
            latest_ = x;
            return;
        }
    }
    kept_.push_back(x);
    latest_.reset();
}

std::vector<TrackSample> ThinnedTrack::samples() const
{
    std::vector<TrackSample> v = kept_;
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
        if (w.closest < 1e8) std::snprintf(closest, sizeof closest, "%.1f m", w.closest);
        if (w.reached) std::snprintf(line, sizeof line, "%8zu  %8.1f s  %14s\n", i, w.reached_at, closest);
        else std::snprintf(line, sizeof line, "%8zu  %10s  %14s\n", i, "not", closest);
        o << line;
    }
    // A soak goes on past the course's end: it was done when its last
    // waypoint was reached, not when the run stopped.
    const double done_at = s.finished && !s.waypoints.empty() ? s.waypoints.back().reached_at : s.total_time;
    if (s.finished && done_at < s.total_time) {
        std::snprintf(line, sizeof line,
                      "course done in %.1f s, then held until %.1f s: %.1f m driven; largest distance from the "
                      "straight legs %.1f m\n",
                      done_at, s.total_time, s.total_distance, s.worst_leg_offset);
    } else {
        std::snprintf(line, sizeof line, "%s in %.1f s, %.1f m driven; largest distance from the straight legs %.1f m\n",
                      s.finished ? "course done" : "course not finished", s.total_time, s.total_distance,
                      s.worst_leg_offset);
    }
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

    MapView(const Course &c, const std::vector<TrackSample> &track)
    {
        for (std::size_t i = 0; i < c.waypoints.size(); ++i) extend(waypoint_point(c, i), harness::arrival_radius_north_m());
        for (const auto &x : track) extend(x.p, 2);
        scale = (kWidth - 2 * kMargin) / (maxx - minx);
        height = (maxy - miny) * scale + 2 * kMargin + kTop;
    }
    void extend(const Point &p, double r)
    {
        minx = std::min(minx, -p.west - r);
        maxx = std::max(maxx, -p.west + r);
        miny = std::min(miny, p.north - r);
        maxy = std::max(maxy, p.north + r);
    }
    double X(const Point &p) const { return kMargin + (-p.west - minx) * scale; }
    double Y(const Point &p) const { return kTop + (maxy - p.north) * scale; }
};

// The planned legs and the arrival zones (a last waypoint that is the
// first again has the first's).
void svg_course(std::ostream &f, const Course &c, const MapView &v)
{
    const double ry = harness::arrival_radius_north_m();           // north semi-axis
    const double rx = ry * harness::course_map(c).west_scale();    // west semi-axis
    char b[256];
    f << "<polyline fill=\"none\" stroke=\"#999\" stroke-width=\"2\" points=\"";
    for (std::size_t i = 0; i < c.waypoints.size(); ++i) {
        f << v.X(waypoint_point(c, i)) << ',' << v.Y(waypoint_point(c, i)) << ' ';
    }
    f << "\"/>\n";
    const std::size_t zones = c.waypoints.size() - (c.loops() ? 1 : 0);
    for (std::size_t i = 0; i < zones; ++i) {
        Point p = waypoint_point(c, i);
        std::snprintf(b, sizeof b,
                      "<ellipse cx=\"%.1f\" cy=\"%.1f\" rx=\"%.1f\" ry=\"%.1f\" fill=\"none\" stroke=\"#e08000\" "
                      "stroke-dasharray=\"4 3\"/>\n",
                      v.X(p), v.Y(p), rx * v.scale, ry * v.scale);
        f << b;
    }
}

// Waypoint labels: number, time reached.
void svg_labels(std::ostream &f, const Course &c, const MapView &v, const CourseSummary &s)
{
    auto when = [&](std::size_t i) {
        const auto &w = s.waypoints[i];
        return w.reached ? std::to_string(static_cast<int>(std::lround(w.reached_at))) + " s" : std::string("not reached");
    };
    const std::size_t last = static_cast<std::size_t>(c.last());
    const bool loops = c.loops();
    auto reached = [&](std::size_t i) { return i == 0 && loops ? when(0) + ", back at " + when(last) : when(i); };
    auto label = [&](std::size_t i) {
        if (i == 0) return loops ? "0 and " + std::to_string(last) + ": start and end" : std::string("0: start");
        return i == last ? std::to_string(i) + ": end" : std::to_string(i);
    };
    char b[256];
    for (std::size_t i = 0; i < c.waypoints.size(); ++i) {
        Point p = waypoint_point(c, i);
        if (i == last && loops) continue;  // shares waypoint 0's place
        std::snprintf(b, sizeof b,
                      "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4\" fill=\"#e08000\"/>\n<text x=\"%.1f\" y=\"%.1f\" "
                      "font-weight=\"bold\">%s</text>\n<text x=\"%.1f\" y=\"%.1f\" fill=\"#444\">%s</text>\n",
                      v.X(p), v.Y(p), v.X(p) + 7, v.Y(p) - 6, label(i).c_str(), v.X(p) + 7, v.Y(p) + 9,
                      reached(i).c_str());
        f << b;
    }
}

}  // namespace

void write_svg(const std::string &path, const Course &c, const std::vector<TrackSample> &track,
               const std::vector<TrackSample> &reports, const CourseSummary &s)
{
    const MapView v(c, track);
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
    svg_course(f, c, v);
    // The track and the report marks.
    f << "<polyline fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"2\" points=\"";
    for (const auto &x : track) f << v.X(x.p) << ',' << v.Y(x.p) << ' ';
    f << "\"/>\n";
    for (const auto &r : reports) {
        std::snprintf(b, sizeof b, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"2.2\" fill=\"#1f5fbf\"/>\n", v.X(r.p), v.Y(r.p));
        f << b;
    }
    svg_labels(f, c, v, s);  // last, on top
    // Scale bar: 50 m.
    double bar = 50 * v.scale, bx = margin, by = v.height - 15;
    std::snprintf(b, sizeof b,
                  "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"black\" stroke-width=\"3\"/>\n"
                  "<text x=\"%.1f\" y=\"%.1f\">50 m</text>\n",
                  bx, by, bx + bar, by, bx + bar + 6, by + 4);
    f << b << "</svg>\n";
    write_whole(path, f.str());
}

void write_gpx(const std::string &path, const Course &c, const std::vector<TrackSample> &track)
{
    auto f = open(path);
    f << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<gpx version=\"1.1\" creator=\"navsim\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n";
    char b[200];
    const sim::Geo map = harness::course_map(c);
    for (std::size_t i = 0; i < c.waypoints.size(); ++i) {
        Point p = waypoint_point(c, i);
        std::snprintf(b, sizeof b, "  <wpt lat=\"%.7f\" lon=\"%.7f\"><name>WP%zu</name></wpt>\n", map.latitude(p),
                      map.longitude(p), i);
        f << b;
    }
    f << "  <trk><name>navsim course</name><trkseg>\n";
    for (const auto &x : track) {
        const sim::UtcTime u = sim::course_clock(static_cast<double>(std::lround(x.t * 10)) / 10);
        std::snprintf(b, sizeof b,
                      "    <trkpt lat=\"%.7f\" lon=\"%.7f\"><time>%04d-%02d-%02dT%02d:%02d:%04.1fZ</time></trkpt>\n",
                      map.latitude(x.p), map.longitude(x.p), u.year, u.month, u.day, u.hour, u.minute, u.second);
        f << b;
    }
    f << "  </trkseg></trk>\n</gpx>\n";
    write_whole(path, f.str());
}

}  // namespace harness
