/*
 * Turns the merged results of a campaign into one HTML page, held in a string and returned. Each
 * chart function works out its scale in a Frame, draws its shapes as SVG text and hands them to
 * frame_svg, which puts title, grid and labels around them; the track maps make their own SVG.
 * report_html joins charts, tables and notes in page order. Nothing is kept between calls: the
 * functions only read the Merged they are given, and the pointers they pass around lead into it.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace campaign {

namespace {

// Replaces the four characters that would end a text or a double-quoted attribute value. A single
// quote passes as it is, so an attribute holding the result has to be written in double quotes.
// Bytes of multi-byte UTF-8 characters match no case and are copied through.
std::string esc(const std::string &s)
{
    std::string o;
    for (char c : s) {
        switch (c) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        default: o += c;
        }
    }
    return o;
}

// Prints with a fixed number of decimals: f(12.34) gives "12.3" and f(460, 0) gives "460".
// snprintf cuts the text to what the buffer holds.
std::string f(double v, int digits = 1)
{
    char b[48];
    std::snprintf(b, sizeof b, "%.*f", digits, v);
    return b;
}

// A percentage: 3 of 4 gives 75. A whole of zero gives 0, so a group with nothing recorded doesn't
// divide by zero.
double share(std::size_t part, std::size_t whole)
{
    return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0;
}

// A round step for an axis from 0 to `top`: 1, 2 or 5 times a power of ten.
double nice_step(double top, int ticks)
{
    // The exact step that would split the axis into `ticks` parts. The lower bound keeps log10
    // away from zero, where it has no finite value.
    const double raw = std::max(top, 1e-9) / ticks;
    // The power of ten at or below the exact step. For a top of 100 and 4 ticks raw is 25 and p is
    // 10; the loop passes over 10 and 20 and returns 50, so the grid gets lines at 0, 50 and 100:
    // at most `ticks` steps, often fewer.
    const double p = std::pow(10, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * p >= raw) return m * p;
    }
    // By arithmetic 10 * p is above raw, so the loop falls through only if rounding left p a
    // little low.
    return 10 * p;
}

// Values of one axis differ at their ends ("GPS bit errors rate=0.001"):
// a long one keeps its end.
std::string short_label(const std::string &l)
{
    // Sizes count bytes. The 25 of "GPS bit errors rate=0.001" become an ellipsis and the last 15,
    // "rors rate=0.001"; a label of 16 or fewer stays whole.
    return l.size() > 16 ? "…" + l.substr(l.size() - 15) : l;
}

// A frame with a value axis from 0 to `top` on the left and the groups'
// labels under it; the drawing goes in between.
struct Frame {
    // Pixels. The room above the plot holds the title and the key, the room below it the slanted
    // labels.
    double w = 460, h = 240, left = 46, right = 12, top_pad = 40, bottom = 58;
    double top = 100;
    double x0() const { return left; }
    double x1() const { return w - right; }
    // SVG's y grows downwards, so the value is turned over: with the defaults 100 lies at y 40, 50
    // at 111 and 0 at 182. `top` must not be zero. A bar's height is y(0) - y(value).
    double y(double v) const { return top_pad + (h - top_pad - bottom) * (1 - v / top); }
};

// Title, unit and labels are escaped here, but `body` goes in as it stands: it must be finished
// markup, drawn with the same Frame and the same slot width as the labels. It comes last, so the
// shapes lie over the grid lines.
std::string frame_svg(const Frame &fr, const std::string &title, const std::string &unit,
                      const std::vector<std::string> &labels, const std::string &body)
{
    std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + f(fr.w, 0) + "\" height=\"" + f(fr.h, 0) +
                    "\" viewBox=\"0 0 " + f(fr.w, 0) + " " + f(fr.h, 0) + "\" role=\"img\"><title>" + esc(title) + "</title>";
    s += "<text x=\"" + f(fr.left) + "\" y=\"16\" class=\"t\">" + esc(title) + "</text>";
    const double step = nice_step(fr.top, 4);
    // Adding up a fractional step can land a hair above top; the tolerance keeps the uppermost
    // grid line in that case.
    for (double v = 0; v <= fr.top + 1e-9; v += step) {
        s += "<line x1=\"" + f(fr.x0()) + "\" x2=\"" + f(fr.x1()) + "\" y1=\"" + f(fr.y(v)) + "\" y2=\"" + f(fr.y(v)) +
             "\" class=\"grid\"/><text x=\"" + f(fr.left - 4) + "\" y=\"" + f(fr.y(v) + 4) + "\" class=\"yl\">" +
             f(v, step < 1 ? 1 : 0) + "</text>";
    }
    s += "<text x=\"8\" y=\"" + f(fr.y(fr.top / 2)) + "\" class=\"unit\" transform=\"rotate(-90 8 " + f(fr.y(fr.top / 2)) +
         ")\">" + esc(unit) + "</text>";
    // With no labels this divides by 1 instead of zero.
    const double slot = (fr.x1() - fr.x0()) / static_cast<double>(std::max<std::size_t>(1, labels.size()));
    // Every label when they fit, else every n-th.
    const std::size_t every = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(28.0 * static_cast<double>(labels.size()) / (fr.x1() - fr.x0()))));
    for (std::size_t i = 0; i < labels.size(); i += every) {
        // The middle of the slot. The style anchors these labels at their end, so the slanted text
        // finishes under its group.
        const double x = fr.x0() + slot * (static_cast<double>(i) + 0.5);
        const double y = fr.h - fr.bottom + 12;
        s += "<text x=\"" + f(x) + "\" y=\"" + f(y) + "\" class=\"xl\" transform=\"rotate(-30 " + f(x) + " " + f(y) + ")\">" +
             esc(short_label(labels[i])) + "</text>";
    }
    return s + body + "</svg>";
}

// Keeps the order of m.groups, which becomes the order of bars and table rows. The pointers lead
// into `m` and hold only while its groups stay in place.
std::vector<const Group *> groups_of(const Merged &m, const std::string &axis)
{
    std::vector<const Group *> g;
    for (const Group &x : m.groups) {
        if (x.axis == axis) g.push_back(&x);
    }
    return g;
}

// Arrivals and passed checks per value, as bars.
std::string success_svg(const std::string &axis, const std::vector<const Group *> &groups)
{
    Frame fr;
    std::vector<std::string> labels;
    std::string body;
    // Divides by the number of groups, so at least one is needed; report_html draws charts only
    // from two on.
    const double slot = (fr.x1() - fr.x0()) / static_cast<double>(groups.size());
    // The two bars of a group fill 72 % of its slot and the rest is the gap to the next. With very
    // many groups a bar still gets a pixel.
    const double bar = std::max(1.0, slot * 0.36);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const Group &g = *groups[i];
        labels.push_back(g.value);
        // The middle of the slot, where the arrival bar ends and the check bar begins.
        const double x = fr.x0() + slot * static_cast<double>(i) + slot * 0.5;
        // Arrivals are counted against the recorded runs, not the planned ones, and passed checks
        // against the runs that had a check.
        const double a = share(g.arrived, g.recorded), c = share(g.checked - g.failed_checks, g.checked);
        body += "<rect class=\"arr\" x=\"" + f(x - bar) + "\" y=\"" + f(fr.y(a)) + "\" width=\"" + f(bar) + "\" height=\"" +
                f(fr.y(0) - fr.y(a)) + "\"><title>" + esc(g.value) + ": " + std::to_string(g.arrived) + " of " +
                std::to_string(g.recorded) + " arrived</title></rect>";
        // A group without checks gets no second bar and no tooltip, so that it doesn't read as "0
        // of 0 passed".
        if (g.checked) {
            body += "<rect class=\"chk\" x=\"" + f(x) + "\" y=\"" + f(fr.y(c)) + "\" width=\"" + f(bar) + "\" height=\"" +
                    f(fr.y(0) - fr.y(c)) + "\"><title>" + esc(g.value) + ": " +
                    std::to_string(g.checked - g.failed_checks) + " of " + std::to_string(g.checked) +
                    " passed the check</title></rect>";
        }
    }
    // The key sits between the title's line and the top of the plot at y 40.
    body += "<g class=\"key\"><rect class=\"arr\" x=\"" + f(fr.x1() - 190) + "\" y=\"21\" width=\"10\" height=\"10\"/><text x=\"" +
            f(fr.x1() - 176) + "\" y=\"30\">arrived</text><rect class=\"chk\" x=\"" + f(fr.x1() - 110) +
            "\" y=\"21\" width=\"10\" height=\"10\"/><text x=\"" + f(fr.x1() - 96) + "\" y=\"30\">check passed</text></g>";
    return frame_svg(fr, "success by " + axis, "% of runs", labels, body);
}

// The median and 95th percentile of the largest distance from the legs per value.
std::string offset_svg(const std::string &axis, const std::vector<const Group *> &groups)
{
    Frame fr;
    // Starting from 1 m keeps a usable axis when no group has a distance or all are tiny.
    double top = 1;
    for (const Group *g : groups) {
        // The axis is sized by the 95th percentile, not by the worst run: one run far off would
        // press both curves flat. The worst value appears in the tooltip only.
        if (g->leg_offset_m.count) top = std::max(top, g->leg_offset_m.p95);
    }
    // Rounds the axis up to a whole number of steps, so that its top falls on a grid line: 37 m
    // has a step of 10 and becomes 40.
    fr.top = nice_step(top, 4) * std::ceil(top / nice_step(top, 4));
    std::vector<std::string> labels;
    std::string med, p95, body;
    const double slot = (fr.x1() - fr.x0()) / static_cast<double>(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const Group &g = *groups[i];
        labels.push_back(g.value);
        // The label is already stored, so labels and slots stay in step; the group just has no
        // dots, and the lines run straight from its left neighbour to its right one.
        if (!g.leg_offset_m.count) continue;
        const double x = fr.x0() + slot * (static_cast<double>(i) + 0.5);
        med += f(x) + "," + f(fr.y(g.leg_offset_m.median)) + " ";
        p95 += f(x) + "," + f(fr.y(g.leg_offset_m.p95)) + " ";
        body += "<circle class=\"med\" cx=\"" + f(x) + "\" cy=\"" + f(fr.y(g.leg_offset_m.median)) + "\" r=\"3\"><title>" +
                esc(g.value) + ": median " + f(g.leg_offset_m.median) + " m</title></circle>";
        body += "<circle class=\"p95\" cx=\"" + f(x) + "\" cy=\"" + f(fr.y(g.leg_offset_m.p95)) + "\" r=\"3\"><title>" +
                esc(g.value) + ": 95th percentile " + f(g.leg_offset_m.p95) + " m, worst " + f(g.leg_offset_m.worst) +
                " m</title></circle>";
    }
    // The lines go in front of the dots in the text, so the dots are painted over them.
    body = "<polyline class=\"med\" points=\"" + med + "\"/><polyline class=\"p95\" points=\"" + p95 + "\"/>" + body;
    body += "<g class=\"key\"><circle class=\"med\" cx=\"" + f(fr.x1() - 190) + "\" cy=\"26\" r=\"4\"/><text x=\"" +
            f(fr.x1() - 182) + "\" y=\"30\">median</text><circle class=\"p95\" cx=\"" + f(fr.x1() - 120) +
            "\" cy=\"26\" r=\"4\"/><text x=\"" + f(fr.x1() - 112) + "\" y=\"30\">95th percentile</text></g>";
    return frame_svg(fr, "largest distance from the legs by " + axis, "m", labels, body);
}

std::string histogram_svg(const Merged &m)
{
    std::vector<double> v;
    for (const RunRow &r : m.rows) {
        // Unrecorded runs and runs without a distance are left out, so the bars can add up to less
        // than the number of runs.
        if (r.recorded && r.leg_offset_m) v.push_back(*r.leg_offset_m);
    }
    // Has to come before the sorting results are used: front(), the percentile and the division by
    // the range all need a value.
    if (v.empty()) return "<p>No run drove a course.</p>";
    std::sort(v.begin(), v.end());
    const double lo = std::floor(v.front());
    // A few runs far off would squeeze the rest into a bin or two: past three
    // times the 99th percentile they go into one last bin of their own.
    const double p99 = v[static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(v.size()))) - 1];
    // The second condition makes sure that hi ends up above lo, as the bins divide by their
    // difference.
    const bool overflow = v.back() > 3 * p99 && p99 > lo;
    // With a 99th percentile of 10 m and a worst run of 45 m, the even bins end at 12 m. Without
    // overflow the range is at least 1 m wide, also when all the values are equal.
    const double hi = overflow ? std::ceil(p99 * 1.2) : std::max(lo + 1, std::ceil(v.back()));
    const std::size_t bins = 30;
    std::vector<std::size_t> count(bins + (overflow ? 1 : 0), 0);
    for (double x : v) {
        // From 0 to 12 m, a value of 5 gives 12.5 and falls in bin 12, which spans 4.8 to 5.2 m. A
        // value beyond hi takes index 30, the extra bin.
        auto b = x > hi ? bins : static_cast<std::size_t>((x - lo) / (hi - lo) * bins);
        // Without overflow the largest value may equal hi and come out as 30, one past the end; it
        // is put back into bin 29.
        ++count[std::min(b, overflow ? bins : bins - 1)];
    }
    Frame fr;
    fr.w = 700;
    const std::size_t most = *std::max_element(count.begin(), count.end());
    // The same rounding as in offset_svg: a fullest bin of 130 runs has a step of 50 and gives an
    // axis up to 150.
    fr.top = nice_step(static_cast<double>(most), 4) * std::ceil(static_cast<double>(most) / nice_step(static_cast<double>(most), 4));
    std::vector<std::string> labels;
    std::string body;
    const double slot = (fr.x1() - fr.x0()) / static_cast<double>(count.size());
    for (std::size_t i = 0; i < count.size(); ++i) {
        const double from = lo + (hi - lo) * static_cast<double>(i) / bins, to = lo + (hi - lo) * static_cast<double>(i + 1) / bins;
        // Index 30 exists only when there is an overflow bin.
        const bool last = i == bins;
        labels.push_back(last ? "> " + f(hi) : f(from));
        const double c = static_cast<double>(count[i]);
        // One pixel is left free on each side, so neighbouring bars don't touch.
        body += "<rect class=\"hist" + std::string(last ? " far" : "") + "\" x=\"" + f(fr.x0() + slot * static_cast<double>(i) + 1) +
                "\" y=\"" + f(fr.y(c)) + "\" width=\"" + f(std::max(1.0, slot - 2)) + "\" height=\"" + f(fr.y(0) - fr.y(c)) +
                "\"><title>" + (last ? "above " + f(hi) : f(from) + " to " + f(to)) + " m: " + std::to_string(count[i]) +
                " runs</title></rect>";
    }
    return frame_svg(fr, "largest distance from the legs, every run (m)", "runs", labels, body);
}

// A worst run's track over its course, in metres east and north.
std::string track_svg(const Track &t, const Manifest &man)
{
    // Track and waypoints together set the map's extent, so neither can run off its edge. The
    // pairs are latitude first, then longitude.
    std::vector<std::pair<double, double>> all = t.points;
    all.insert(all.end(), t.waypoints.begin(), t.waypoints.end());
    if (all.empty()) return "";
    const double lat0 = all.front().first, lon0 = all.front().second;
    // Metres per degree on a flat local map, fit for a course of small extent. A degree of
    // longitude shrinks with the cosine of the latitude: at 60 degrees it is 55660 m.
    const double kx = std::cos(lat0 * M_PI / 180) * 111320.0, ky = 110540.0;
    auto xy = [&](const std::pair<double, double> &p) { return std::pair{(p.second - lon0) * kx, (p.first - lat0) * ky}; };
    double minx = 1e18, maxx = -1e18, miny = 1e18, maxy = -1e18;
    for (const auto &p : all) {
        auto [x, y] = xy(p);
        minx = std::min(minx, x), maxx = std::max(maxx, x), miny = std::min(miny, y), maxy = std::max(maxy, y);
    }
    // The larger extent sets one scale for both directions, so shapes aren't distorted. The floor
    // of 1 m covers a single point, where the extent is zero.
    const double size = 330, pad = 16, span = std::max({maxx - minx, maxy - miny, 1.0});
    const double scale = (size - 2 * pad) / span;
    auto px = [&](const std::pair<double, double> &p) {
        auto [x, y] = xy(p);
        // Gives "x,y" as a polyline's points want it, with y turned over so that north is up. The
        // circles below split it again at the comma.
        return f(pad + (x - minx) * scale) + "," + f(size - pad - (y - miny) * scale);
    };
    std::string legs, track, marks;
    for (const auto &w : t.waypoints) legs += px(w) + " ";
    for (const auto &p : t.points) track += px(p) + " ";
    for (std::size_t i = 0; i < t.waypoints.size(); ++i) {
        const std::string at = px(t.waypoints[i]);
        const auto comma = at.find(',');
        marks += "<circle class=\"wp\" cx=\"" + at.substr(0, comma) + "\" cy=\"" + at.substr(comma + 1) + "\" r=\"4\"><title>WP" +
                 std::to_string(i) + "</title></circle>";
    }
    std::string labels;
    for (std::size_t k = 0; k < man.axes.size(); ++k) {
        // Labels are matched to axes by position, so the job needs one for each axis of the
        // manifest, in the same order.
        labels += (labels.empty() ? "" : ", ") + man.axes[k].name + " " + t.run->job->labels[k];
    }
    // A bar of a round length for the scale.
    const double bar_m = nice_step(span / 4, 1);
    std::string s = "<figure><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + f(size, 0) + "\" height=\"" + f(size, 0) +
                    "\" viewBox=\"0 0 " + f(size, 0) + " " + f(size, 0) + "\" role=\"img\"><title>track of " + t.run->job->id +
                    "</title><rect class=\"map\" width=\"100%\" height=\"100%\"/>";
    s += "<polyline class=\"legs\" points=\"" + legs + "\"/><polyline class=\"track\" points=\"" + track + "\"/>" + marks;
    s += "<line class=\"scale\" x1=\"" + f(pad) + "\" x2=\"" + f(pad + bar_m * scale) + "\" y1=\"" + f(size - 6) + "\" y2=\"" +
         f(size - 6) + "\"/><text x=\"" + f(pad + bar_m * scale + 4) + "\" y=\"" + f(size - 3) + "\" class=\"yl0\">" +
         f(bar_m, 0) + " m</text></svg><figcaption><b>" + esc(t.run->job->id) + "</b>: " + esc(t.why) + "<br>" + esc(labels) +
         "<br><code>" + esc(t.run->job->line) + "</code></figcaption></figure>";
    return s;
}

std::string spread_cell(const Spread &s)
{
    // Comes before worst_run is followed: without values there is no run to name.
    if (!s.count) return "<td>-</td>";
    return "<td>" + f(s.median) + " / " + f(s.p95) + " / <span title=\"" + esc(s.worst_run->job->line) + "\">" + f(s.worst) +
           " (" + esc(s.worst_run->job->id) + ")</span></td>";
}

// The cells must stay in the order of kHead's columns. The planned number is added only when some
// runs are missing, as in "48 of 50".
std::string group_row(const Group &g)
{
    return "<tr><td>" + esc(g.value) + "</td><td>" + std::to_string(g.recorded) +
           (g.recorded < g.runs ? " of " + std::to_string(g.runs) : "") + "</td><td>" + std::to_string(g.arrived) + " (" +
           f(share(g.arrived, g.recorded)) + " %)</td><td>" + std::to_string(g.failed_checks) + " of " +
           std::to_string(g.checked) + "</td><td>" + std::to_string(g.wrong_positions) + "</td><td>" +
           std::to_string(g.restarts) + "</td>" + spread_cell(g.done_s) + spread_cell(g.leg_offset_m) +
           spread_cell(g.closest_m) + "</tr>";
}

const char kHead[] = R"(<tr><th></th><th>runs</th><th>arrived</th><th>failed checks</th><th>wrong positions</th><th>restarts</th><th>time to finish, s</th><th>largest distance from the legs, m</th><th>closest approach, m</th></tr>)";

// The class names are those written by the chart and track functions above; a name changed in one
// place has to change in the other.
const char kStyle[] = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em auto;max-width:1180px;padding:0 1em;color:#222}
h1{font-size:1.5em}h2{font-size:1.15em;margin-top:1.6em;border-bottom:1px solid #ddd}
table{border-collapse:collapse;margin:.5em 0}td,th{border:1px solid #ddd;padding:3px 7px;text-align:right;vertical-align:top}
td:first-child,th:first-child{text-align:left}code{font-size:12px;word-break:break-all}
.charts{display:flex;flex-wrap:wrap;gap:12px}.charts svg{background:#fff;border:1px solid #eee}
svg .t{font-weight:600;font-size:13px}svg text{font-size:11px;fill:#333}svg .yl{text-anchor:end}svg .xl{text-anchor:end}
svg .grid{stroke:#e4e4e4}svg .arr{fill:#3b73b9}svg .chk{fill:#5aa55a}svg .hist{fill:#7a5fb0}svg .hist.far{fill:#b33}
svg polyline.med{fill:none;stroke:#d07a1c;stroke-width:2}svg polyline.p95{fill:none;stroke:#b33;stroke-width:1.5;stroke-dasharray:4 3}
svg circle.med{fill:#d07a1c}svg circle.p95{fill:#b33}svg .map{fill:#f6f8f4}
svg .legs{fill:none;stroke:#888;stroke-width:1.5;stroke-dasharray:5 3}svg .track{fill:none;stroke:#c0392b;stroke-width:1.6}
svg .wp{fill:#fff;stroke:#333;stroke-width:1.5}svg .scale{stroke:#333;stroke-width:2}
figure{margin:0;max-width:330px;border:1px solid #eee;padding:4px}figcaption{font-size:12px}
.bad{color:#b00}.ok{color:#070}
)";

}  // namespace

std::string report_html(const Merged &m)
{
    const Manifest &man = *m.manifest;
    // The group of all the runs, which feeds the headline, the summary row and the table of worst
    // runs.
    const Group &g = m.all;
    std::string h = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>campaign " + esc(man.name) +
                    "</title><style>" + kStyle + "</style></head><body>";
    h += "<h1>Campaign " + esc(man.name) + "</h1><p><code>" + esc(man.file) + "</code>: " + std::to_string(g.runs) +
         " runs, " + std::to_string(g.recorded) + " recorded";
    if (g.recorded < g.runs) h += " <span class=\"bad\">(" + std::to_string(g.runs - g.recorded) + " not recorded)</span>";
    h += "; <b>" + f(share(g.arrived, g.recorded)) + " %</b> arrived; " + std::to_string(g.failed_checks) + " of " +
         std::to_string(g.checked) + " checks failed; " + std::to_string(g.wrong_positions) + " wrong positions; " +
         std::to_string(g.restarts) + " restarts.";
    // Shown only when pairs were compared, so that a campaign without any doesn't claim that none
    // differ.
    if (m.pairs_compared) {
        h += " Host build against the image: " + std::to_string(m.pairs_compared) + " pairs, " +
             (m.mismatches.empty() ? std::string("<span class=\"ok\">none differ</span>")
                                   : "<span class=\"bad\">" + std::to_string(m.mismatches.size()) + " differ</span>") +
             ".";
    }
    h += "</p>";
    h += "<h2>Success and distance from the legs by each swept axis</h2><div class=\"charts\">";
    for (const Axis &a : man.axes) {
        auto groups = groups_of(m, a.name);
        // An axis with a single value has nothing to compare in a chart; its table still follows
        // further down.
        if (groups.size() < 2) continue;
        h += success_svg(a.name, groups) + offset_svg(a.name, groups);
    }
    h += "</div><h2>Largest distance from the legs</h2><div class=\"charts\">" + histogram_svg(m) + "</div>";
    if (!m.tracks.empty()) {
        h += "<h2>The worst runs' tracks over the course</h2><p>Replayed from their commands: the course's legs dashed, "
             "the track in red.</p><div class=\"charts\">";
        for (const Track &t : m.tracks) h += track_svg(t, man);
        h += "</div>";
    }
    h += "<h2>Summary</h2><p>Median / 95th percentile / worst (its run; its command in the tooltip). The closest "
         "approach is each run's farthest one from a waypoint.</p><table>" +
         std::string(kHead) + group_row(g) + "</table>";
    for (const Axis &a : man.axes) {
        h += "<h2>By " + esc(a.name) + "</h2><table>" + std::string(kHead);
        for (const Group *x : groups_of(m, a.name)) h += group_row(*x);
        h += "</table>";
    }
    h += "<h2>Worst runs</h2><table><tr><th>figure</th><th>value</th><th>run</th><th>replay</th></tr>";
    // The spreads are taken by pointer into `g`. One without values is skipped, as it has no worst
    // run to show.
    for (const auto &[what, s] : {std::pair<const char *, const Spread *>{"largest distance from the legs, m", &g.leg_offset_m},
                                  {"time to finish, s", &g.done_s},
                                  {"closest approach, m", &g.closest_m}}) {
        if (!s->count) continue;
        h += "<tr><td>" + std::string(what) + "</td><td>" + f(s->worst) + "</td><td>" + esc(s->worst_run->job->id) +
             "</td><td><code>" + esc(s->worst_run->job->line) + "</code></td></tr>";
    }
    h += "</table>";
    if (m.pairs_compared) {
        h += "<h2>Host build against the image</h2><p>" + std::to_string(m.pairs_compared) +
             " pairs compared by their console bytes and steering values.</p>";
        if (!m.mismatches.empty()) {
            h += "<table><tr><th>host</th><th>image</th><th>differs</th><th>replay</th></tr>";
            for (const Mismatch &x : m.mismatches) {
                // Both commands are given, so that either side of a differing pair can be
                // replayed.
                h += "<tr><td>" + esc(x.host->job->id) + "</td><td>" + esc(x.arm->job->id) + "</td><td class=\"bad\">" +
                     esc(x.what) + "</td><td><code>" + esc(x.host->job->line) + "</code><br><code>" + esc(x.arm->job->line) +
                     "</code></td></tr>";
            }
            h += "</table>";
        }
    }
    if (!m.notes.empty()) {
        h += "<h2>Notes</h2><ul>";
        for (const std::string &n : m.notes) h += "<li>" + esc(n) + "</li>";
        h += "</ul>";
    }
    return h + "</body></html>\n";
}

}  // namespace campaign
