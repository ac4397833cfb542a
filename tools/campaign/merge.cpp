/*
 * Reads the record of each job in a campaign's folder and boils them down to tables, summaries and
 * a report. merge makes a row per job, groups the rows by axis value, compares paired host and arm
 * runs, replays the worst runs for their tracks, and writes the files last, when the notes are
 * complete. Groups, spreads, mismatches and tracks point at the rows, and the rows at the caller's
 * manifest: the rows must not move once they are filled, and the manifest must outlive the result.
 */
#include "merge.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "child.h"
#include "manifest.h"
#include "report.h"
#include "scenario_line.h"

namespace campaign {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Quotes a field only when it holds a comma, a quote or a newline, and doubles the quotes inside:
// a,"b" becomes "a,""b""".
std::string csv_field(const std::string &s)
{
    if (s.find_first_of(",\"\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// Fixed decimals, so 2 gives 2.000 by default; text longer than the buffer is cut short, not
// written past its end.
std::string num(double v, int digits = 3)
{
    char b[48];
    std::snprintf(b, sizeof b, "%.*f", digits, v);
    return b;
}

// A missing value becomes an empty field, which keeps it apart from a measured 0.
std::string opt(const std::optional<double> &v, int digits = 3) { return v ? num(*v, digits) : ""; }

std::optional<double> number_at(const json &j, const char *key)
{
    // find also gives end() when j is not an object, so a null or a string in its place reads as
    // no value.
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// Without a record the row holds only its job and stays unrecorded. In a record, "end" is
// required, and so are "console" and "steering" inside "job", since at() throws on a missing key;
// the fields read with value() fall back to a default.
RunRow row_of(const Manifest::Job &job, const std::optional<json> &rec)
{
    RunRow r;
    r.job = &job;
    if (!rec) return r;
    const json &j = *rec;
    r.recorded = true;
    r.reason = j.at("end").value("reason", "");
    r.exit_code = j.at("end").value("exit_code", 0);
    r.simulated_s = j.value("simulated_s", 0.0);
    r.wall_s = j.value("wall_s", 0.0);
    if (auto c = j.find("course"); c != j.end()) {
        r.arrived = c->value("finished", false);
        r.done_s = number_at(*c, "done_s");
        r.leg_offset_m = number_at(*c, "largest_leg_offset_m");
        for (const json &w : c->value("waypoints", json::array())) {
            ++r.waypoints;
            // A waypoint that was not reached may hold null here, so the key alone is not enough.
            if (w.contains("reached_s") && w["reached_s"].is_number()) ++r.reached;
            // Keeps the largest of the closest approaches: waypoints passed at 4, 12 and 7 m give
            // 12.
            if (auto m = number_at(w, "closest_m")) r.worst_closest_m = std::max(r.worst_closest_m.value_or(0), *m);
        }
        // A finish time counts only for a run that arrived, so the spread of done_s covers arrived
        // runs alone.
        if (!r.arrived) r.done_s.reset();
    }
    if (auto c = j.find("check"); c != j.end()) {
        // Three states: empty when the record has no check, else passed or failed. A check that
        // does not say "passed" counts as failed.
        r.check_passed = c->value("passed", false);
        r.wrong_positions = c->value("not_sent_other", 0ull);
        r.checksum_positions = c->value("not_sent_checksum", 0ull);
        r.restarts = c->value("restarts", 0ull);
    }
    if (auto s = j.find("job"); s != j.end()) {
        r.cpu_s = s->value("cpu_s", 0.0);
        r.max_rss_kb = s->value("max_rss_kb", 0ll);
        r.console_bytes = s->at("console").value("bytes", 0ull);
        r.console_digest = s->at("console").value("digest", "");
        r.bursts = s->at("steering").value("bursts", 0ull);
        r.steering_digest = s->at("steering").value("digest", "");
    }
    return r;
}

// Takes its list by value because it sorts it. Without values, count stays 0 and worst_run must
// not be followed; the callers test count first. The sort is stable, so of several runs that tie
// for the worst, the last in the given order is named.
Spread spread_of(std::vector<std::pair<double, const RunRow *>> v)
{
    Spread s;
    s.count = v.size();
    if (v.empty()) return s;
    std::stable_sort(v.begin(), v.end(), [](auto &a, auto &b) { return a.first < b.first; });
    const std::size_t n = v.size();
    // For 1, 2, 4, 9 the median is (2 + 4) / 2 = 3, and the 95 % rank is ceil(3.8) = 4, the value
    // 9. With fewer than 20 runs that rank is n itself, so p95 equals the worst.
    s.median = n % 2 ? v[n / 2].first : (v[n / 2 - 1].first + v[n / 2].first) / 2;
    // Nearest rank: the smallest value at or above 95 % of the runs.
    s.p95 = v[static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(n))) - 1].first;
    s.worst = v.back().first;
    s.worst_run = v.back().second;
    return s;
}

// The worst runs, for their tracks: not arrived first, then the farthest
// from the legs.
std::vector<const RunRow *> worst_runs(const std::vector<RunRow> &rows, std::size_t n)
{
    std::vector<const RunRow *> v;
    for (const RunRow &r : rows) {
        // A run without an offset cannot be ranked, and the comparison below reads the offset
        // unchecked.
        if (r.recorded && r.leg_offset_m) v.push_back(&r);
    }
    std::stable_sort(v.begin(), v.end(), [](const RunRow *a, const RunRow *b) {
        // Arrival outweighs distance: a run that did not arrive with 5 m comes before one that
        // arrived with 80 m. Equal runs keep the manifest's order.
        if (a->arrived != b->arrived) return !a->arrived;
        return *a->leg_offset_m > *b->leg_offset_m;
    });
    if (v.size() > n) v.resize(n);
    return v;
}

// Replays a run with its track (the simulation gives the same run again)
// and reads the track back; the replay's figures are held against the record.
std::optional<Track> replay_track(const fs::path &dir, const RunRow &r, std::vector<std::string> &notes)
{
    fs::create_directories(dir);
    const fs::path gpx = dir / (r.job->id + ".gpx"), summary = dir / (r.job->id + ".json");
    // The job's line is shell text already and goes in as it stands, while the paths added here
    // are quoted. With exec the program takes the shell's place, so a signal passed on by
    // run_child reaches it directly and the exit code is its own.
    const std::string cmd = "exec " + r.job->line + " --quiet --console /dev/null --gpx " + harness::shell_word(gpx.string()) +
                            " --summary-json " + harness::shell_word(summary.string());
    ChildEnd e = run_child({.argv = {"/bin/sh", "-c", cmd}, .err = "/dev/null", .null_out = true});
    // Exit code 1 is let through and still gives a track. 2 and above is refused, which covers an
    // end by a signal (128 and up).
    if (!e.started || e.code >= 2 || e.signal) {
        notes.push_back("the replay of " + r.job->id + " for its track failed (exit code " + std::to_string(e.code) + ")");
        return std::nullopt;
    }
    try {
        // A summary that was not written comes back from slurp as an empty string; parse rejects
        // it, and the catch below makes it a note.
        const json again = json::parse(slurp(summary));
        auto offset = number_at(again.at("course"), "largest_leg_offset_m");
        // Compared exactly, with no tolerance, because a replay should repeat the run to the last
        // digit. A difference adds a note, and the track is still returned.
        if (!offset || !r.leg_offset_m || *offset != *r.leg_offset_m) {
            notes.push_back("the replay of " + r.job->id + " is not the run recorded: its largest distance from the legs is " +
                            opt(offset) + " m, recorded " + opt(r.leg_offset_m) + " m");
        }
    } catch (const std::exception &) {
        notes.push_back("the replay of " + r.job->id + " wrote no summary");
    }
    pugi::xml_document doc;
    if (!doc.load_file(gpx.c_str())) return std::nullopt;
    Track t;
    t.run = &r;
    t.why = !r.arrived ? "did not arrive (" + r.reason + ")" : "largest distance from the legs " + opt(r.leg_offset_m, 1) + " m";
    // In pugixml a missing element is a null node with no children, so a file without a track
    // gives an empty list of points instead of an error.
    const pugi::xml_node root = doc.child("gpx");
    for (pugi::xml_node w : root.children("wpt")) t.waypoints.push_back({w.attribute("lat").as_double(), w.attribute("lon").as_double()});
    // child() takes the first match: points in a second trk or trkseg are not read.
    for (pugi::xml_node p : root.child("trk").child("trkseg").children("trkpt")) {
        t.points.push_back({p.attribute("lat").as_double(), p.attribute("lon").as_double()});
    }
    return t;
}

std::string spread_text(const Spread &s, int digits)
{
    if (!s.count) return "-";
    return num(s.median, digits) + " / " + num(s.p95, digits) + " / " + num(s.worst, digits) + " (" + s.worst_run->job->id + ")";
}

// A part of nothing is "-", not a division by zero; 3 of 8 gives 37.5 %.
std::string percent(std::size_t part, std::size_t whole)
{
    return whole ? num(100.0 * static_cast<double>(part) / static_cast<double>(whole), 1) + " %" : "-";
}

// null for an empty spread, whose worst_run cannot be followed.
json spread_json(const Spread &s)
{
    if (!s.count) return nullptr;
    return {{"runs", s.count},
            {"median", s.median},
            {"p95", s.p95},
            {"worst", s.worst},
            {"worst_id", s.worst_run->job->id},
            {"worst_command", s.worst_run->job->line}};
}

json group_json(const Group &g)
{
    return {{"axis", g.axis},
            {"value", g.value},
            {"runs", g.runs},
            {"recorded", g.recorded},
            {"arrived", g.arrived},
            {"checked", g.checked},
            {"failed_checks", g.failed_checks},
            {"wrong_positions", g.wrong_positions},
            {"restarts", g.restarts},
            {"done_s", spread_json(g.done_s)},
            {"largest_leg_offset_m", spread_json(g.leg_offset_m)},
            {"worst_closest_m", spread_json(g.closest_m)}};
}

// Writes one row per job in the manifest's order, recorded or not. The CSV has chosen figures; the
// JSON lines carry the whole record, or null.
void write_runs(const fs::path &out, const Merged &m, const std::map<std::string, json> &records)
{
    const Manifest &man = *m.manifest;
    // The target has its column whether it is swept or not.
    std::string csv = "id";
    for (const Axis &a : man.axes) {
        if (a.name != "target") csv += "," + csv_field(a.name);
    }
    csv += ",target,recorded,end,exit_code,arrived,reached,waypoints,done_s,largest_leg_offset_m,worst_closest_m,check,"
           "wrong_positions,checksum_positions,restarts,simulated_s,wall_s,cpu_s,max_rss_kb,console_bytes,steering_bursts,"
           "command\n";
    std::string jsonl;
    for (const RunRow &r : m.rows) {
        csv += r.job->id;
        for (std::size_t k = 0; k < man.axes.size(); ++k) {
            // Must skip the same axis as the header loop does, or the columns after it shift.
            if (man.axes[k].name != "target") csv += "," + csv_field(r.job->labels[k]);
        }
        csv += std::string(",") + (r.job->arm ? "arm" : "host") + "," + (r.recorded ? "yes" : "no");
        if (r.recorded) {
            csv += "," + csv_field(r.reason) + "," + std::to_string(r.exit_code) + "," + (r.arrived ? "yes" : "no") + "," +
                   std::to_string(r.reached) + "," + std::to_string(r.waypoints) + "," + opt(r.done_s) + "," +
                   opt(r.leg_offset_m) + "," + opt(r.worst_closest_m) + "," +
                   (r.check_passed ? (*r.check_passed ? "passed" : "failed") : "") + "," + std::to_string(r.wrong_positions) +
                   "," + std::to_string(r.checksum_positions) + "," + std::to_string(r.restarts) + "," +
                   num(r.simulated_s) + "," + num(r.wall_s) + "," + num(r.cpu_s) + "," + std::to_string(r.max_rss_kb) + "," +
                   std::to_string(r.console_bytes) + "," + std::to_string(r.bursts);
        } else {
            // Stands for the 18 columns from "end" to "steering_bursts", each with the comma
            // before it. A new column has to go into the header, the branch above and this count.
            csv += std::string(18, ',');
        }
        csv += "," + csv_field(r.job->line) + "\n";
        json axes = json::object();
        for (std::size_t k = 0; k < man.axes.size(); ++k) axes[man.axes[k].name] = r.job->labels[k];
        auto rec = records.find(r.job->id);
        json line = {{"id", r.job->id},
                     {"axes", axes},
                     {"recorded", r.recorded},
                     {"command", r.job->line},
                     {"record", rec == records.end() ? json(nullptr) : rec->second}};
        jsonl += line.dump() + "\n";
    }
    write_file(out / "runs.csv", csv);
    write_file(out / "runs.jsonl", jsonl);
}

void write_summary(const fs::path &out, const Merged &m)
{
    std::string csv = "axis,value,runs,recorded,arrived,checked,failed_checks,wrong_positions,restarts,"
                      "done_s_median,done_s_p95,done_s_worst,done_s_worst_id,"
                      "leg_offset_m_median,leg_offset_m_p95,leg_offset_m_worst,leg_offset_m_worst_id,"
                      "closest_m_median,closest_m_p95,closest_m_worst,closest_m_worst_id,"
                      "leg_offset_m_worst_command\n";
    auto spread_csv = [](const Spread &s) {
        // Three commas part four empty fields, the same width as the filled case; the caller adds
        // the commas around them.
        if (!s.count) return std::string(",,,");
        return num(s.median) + "," + num(s.p95) + "," + num(s.worst) + "," + s.worst_run->job->id;
    };
    json groups = json::array();
    // The group of all runs comes first and has the layout of the others, so a sum over the "runs"
    // column would count it as well.
    std::vector<const Group *> all = {&m.all};
    for (const Group &g : m.groups) all.push_back(&g);
    for (const Group *g : all) {
        csv += csv_field(g->axis) + "," + csv_field(g->value) + "," + std::to_string(g->runs) + "," +
               std::to_string(g->recorded) + "," + std::to_string(g->arrived) + "," + std::to_string(g->checked) + "," +
               std::to_string(g->failed_checks) + "," + std::to_string(g->wrong_positions) + "," +
               std::to_string(g->restarts) + "," + spread_csv(g->done_s) + "," + spread_csv(g->leg_offset_m) + "," +
               spread_csv(g->closest_m) + "," +
               csv_field(g->leg_offset_m.count ? g->leg_offset_m.worst_run->job->line : "") + "\n";
        groups.push_back(group_json(*g));
    }
    json mismatches = json::array();
    std::string mcsv = "host_id,arm_id,differs,host_command,arm_command\n";
    for (const Mismatch &x : m.mismatches) {
        mismatches.push_back({{"host", x.host->job->id}, {"arm", x.arm->job->id}, {"differs", x.what},
                              {"host_command", x.host->job->line}, {"arm_command", x.arm->job->line}});
        // The same pairs go into summary.json and mismatches.csv; only the description and the
        // commands may need quotes.
        mcsv += x.host->job->id + "," + x.arm->job->id + "," + csv_field(x.what) + "," + csv_field(x.host->job->line) + "," +
                csv_field(x.arm->job->line) + "\n";
    }
    json doc = {{"name", m.manifest->name},
                {"file", m.manifest->file},
                {"groups", groups},
                {"pairs_compared", m.pairs_compared},
                {"mismatches", mismatches},
                {"notes", m.notes}};
    write_file(out / "summary.csv", csv);
    write_file(out / "summary.json", doc.dump(1) + "\n");
    write_file(out / "mismatches.csv", mcsv);
}

// Arrivals across two axes, as a table of text.
std::string cross_table(const Merged &m, std::size_t a, std::size_t b)
{
    const Manifest &man = *m.manifest;
    std::string t = "| " + man.axes[a].name + " \\ " + man.axes[b].name + " |";
    for (const std::string &l : man.axes[b].labels) t += " " + l + " |";
    t += "\n|---|";
    for (std::size_t i = 0; i < man.axes[b].labels.size(); ++i) t += "---|";
    t += "\n";
    // Axis a gives the rows and axis b the columns. The labels are taken from the manifest, so a
    // combination without runs still has its cell.
    for (const std::string &la : man.axes[a].labels) {
        t += "| " + la + " |";
        for (const std::string &lb : man.axes[b].labels) {
            std::vector<const RunRow *> cell;
            for (const RunRow &r : m.rows) {
                if (r.job->labels[a] == la && r.job->labels[b] == lb) cell.push_back(&r);
            }
            // The names are left blank, as only the counts and the median are used. A cell with
            // nothing recorded reads "-, -".
            const Group g = group_of("", "", cell);
            t += " " + percent(g.arrived, g.recorded) + ", " +
                 (g.leg_offset_m.count ? num(g.leg_offset_m.median, 1) + " m" : std::string("-")) + " |";
        }
        t += "\n";
    }
    return t;
}

// Builds the Markdown text from figures already in m. Sections without content, such as pairs or
// missing runs, are left out.
std::string summary_text(const Merged &m)
{
    const Manifest &man = *m.manifest;
    const Group &g = m.all;
    std::string t = "# Campaign " + man.name + "\n\n" + man.file + ": " + std::to_string(g.runs) + " runs, " +
                    std::to_string(g.recorded) + " recorded";
    if (g.recorded < g.runs) t += " (" + std::to_string(g.runs - g.recorded) + " not recorded)";
    t += "; arrived " + std::to_string(g.arrived) + " (" + percent(g.arrived, g.recorded) + "), failed checks " +
         std::to_string(g.failed_checks) + " of " + std::to_string(g.checked) + ", wrong positions " +
         std::to_string(g.wrong_positions) + ", restarts " + std::to_string(g.restarts) + ".\n\n";
    t += "Figures are median / 95th percentile / worst (its run); the closest approach is each run's farthest one "
         "from a waypoint.\n\n";
    // Nine columns, which line() below has to match one for one.
    auto header = [](const std::string &axis) {
        return "| " + axis +
               " | runs | arrived | failed checks | wrong positions | restarts | time to finish, s | largest distance "
               "from the legs, m | closest approach, m |\n|---|---|---|---|---|---|---|---|---|\n";
    };
    auto line = [](const Group &x) {
        // Shows "18 of 20" when records are missing and plain "20" when they are all there. The
        // share of arrivals is taken from the recorded runs.
        return "| " + x.value + " | " + std::to_string(x.recorded) + (x.recorded < x.runs ? " of " + std::to_string(x.runs) : "") +
               " | " + std::to_string(x.arrived) + " (" + percent(x.arrived, x.recorded) + ") | " +
               std::to_string(x.failed_checks) + " | " + std::to_string(x.wrong_positions) + " | " +
               std::to_string(x.restarts) + " | " + spread_text(x.done_s, 1) + " | " + spread_text(x.leg_offset_m, 1) +
               " | " + spread_text(x.closest_m, 1) + " |\n";
    };
    t += "## All runs\n\n" + header("") + line(g) + "\n";
    std::string axis;
    for (const Group &x : m.groups) {
        // Relies on merge adding the groups axis by axis: a change of name starts a new section.
        if (x.axis != axis) {
            axis = x.axis;
            t += "## By " + axis + "\n\n" + header(axis);
        }
        t += line(x);
        // The test for the last group comes first, so that &x + 1 is not read past the end of the
        // vector.
        if (&x == &m.groups.back() || (&x + 1)->axis != axis) t += "\n";
    }
    std::vector<std::size_t> swept;
    for (std::size_t k = 0; k < man.axes.size(); ++k) {
        // An axis with one label has nothing to compare, and the one named "seed" gets no cross
        // table.
        if (man.axes[k].name != "seed" && man.axes[k].labels.size() > 1) swept.push_back(k);
    }
    for (std::size_t i = 0; i < swept.size(); ++i) {
        // Starting at i + 1 takes each pair once: axes A, B, C give A by B, A by C and B by C.
        for (std::size_t j = i + 1; j < swept.size(); ++j) {
            t += "## Arrivals and median largest distance from the legs, " + man.axes[swept[i]].name + " by " +
                 man.axes[swept[j]].name + "\n\n" + cross_table(m, swept[i], swept[j]) + "\n";
        }
    }
    t += "## Worst runs\n\n";
    // The first pair spells out its type because the list gets its element type from it; the bare
    // braces after it could not supply one.
    for (const auto &[what, s] : {std::pair<const char *, const Spread *>{"largest distance from the legs, m", &g.leg_offset_m},
                                  {"time to finish, s", &g.done_s},
                                  {"closest approach, m", &g.closest_m}}) {
        if (!s->count) continue;
        t += "- " + std::string(what) + ": " + num(s->worst, 1) + " in " + s->worst_run->job->id + ": `" +
             s->worst_run->job->line + "`\n";
    }
    for (const RunRow &r : m.rows) {
        // Names the first such run in the manifest's order, not the worst, and then stops. A run
        // whose record lists no waypoints is passed over.
        if (r.recorded && !r.arrived && r.waypoints) {
            t += "- not arrived: " + r.job->id + " (" + r.reason + "): `" + r.job->line + "`\n";
            break;
        }
    }
    t += "\n";
    if (m.pairs_compared) {
        t += "## Host build against the image\n\n" + std::to_string(m.pairs_compared) + " pairs compared, " +
             std::to_string(m.mismatches.size()) + " differ in console bytes or steering values.\n";
        for (const Mismatch &x : m.mismatches) {
            t += "- " + x.host->job->id + " and " + x.arm->job->id + ": " + x.what + "\n  - `" + x.host->job->line +
                 "`\n  - `" + x.arm->job->line + "`\n";
        }
        t += "\n";
    }
    std::size_t missing = 0;
    for (const RunRow &r : m.rows) missing += !r.recorded;
    if (missing) {
        t += "## Not recorded\n\n";
        std::size_t shown = 0;
        for (const RunRow &r : m.rows) {
            // shown goes up only for a run without a record, as && stops before it otherwise. With
            // 23 missing, 20 are listed and the next step adds "and 3 more".
            if (!r.recorded && shown++ < 20) t += "- " + r.job->id + ": `" + r.job->line + "`\n";
        }
        if (missing > 20) t += "- and " + std::to_string(missing - 20) + " more\n";
        t += "\n";
    }
    for (const std::string &n : m.notes) t += "Note: " + n + "\n";
    return t;
}

}  // namespace

// Sums up a set of rows, for merge's groups and for cross_table's cells. A row without a record
// counts in runs and nowhere else. Each spread has its own count, since a recorded run may lack a
// finish time, an offset or a closest approach.
Group group_of(const std::string &axis, const std::string &value, const std::vector<const RunRow *> &rows)
{
    Group g{axis, value};
    std::vector<std::pair<double, const RunRow *>> done, offset, closest;
    for (const RunRow *r : rows) {
        ++g.runs;
        if (!r->recorded) continue;
        ++g.recorded;
        g.arrived += r->arrived;
        // Tests whether there was a check at all; the result itself is the dereferenced value
        // below.
        if (r->check_passed) {
            ++g.checked;
            g.failed_checks += !*r->check_passed;
        }
        g.wrong_positions += r->wrong_positions;
        g.restarts += r->restarts;
        if (r->done_s) done.push_back({*r->done_s, r});
        if (r->leg_offset_m) offset.push_back({*r->leg_offset_m, r});
        if (r->worst_closest_m) closest.push_back({*r->worst_closest_m, r});
    }
    g.done_s = spread_of(std::move(done));
    g.leg_offset_m = spread_of(std::move(offset));
    g.closest_m = spread_of(std::move(closest));
    return g;
}

Merged merge(const fs::path &out, const Manifest &manifest, const MergeOptions &options)
{
    Merged m;
    m.manifest = &manifest;
    std::map<std::string, json> records;
    // Pointers to the rows are taken only after this loop. A row added later could move the
    // vector's storage and leave them dangling.
    m.rows.reserve(manifest.jobs.size());
    for (const Manifest::Job &job : manifest.jobs) {
        std::optional<json> rec;
        const fs::path p = record_path(out, job.id);
        std::error_code ec;
        // A job without a record file is simply not recorded, with no note; the error code keeps
        // the test from throwing.
        if (fs::is_regular_file(p, ec)) {
            try {
                // If the parse throws, rec stays empty: the job counts as not recorded and the
                // note tells why.
                rec = json::parse(slurp(p));
            } catch (const json::exception &e) {
                m.notes.push_back(p.string() + " cannot be read: " + e.what());
            }
        }
        m.rows.push_back(row_of(job, rec));
        // Moved only after row_of has read it; the row keeps copies of its values and nothing that
        // points into the JSON.
        if (rec) records.emplace(job.id, std::move(*rec));
    }
    std::vector<const RunRow *> all;
    for (const RunRow &r : m.rows) all.push_back(&r);
    m.all = group_of("all", "all runs", all);
    // One group for each label of each axis, in the manifest's order, even when no run under it
    // was recorded. A run is therefore counted once per axis.
    for (std::size_t k = 0; k < manifest.axes.size(); ++k) {
        for (const std::string &label : manifest.axes[k].labels) {
            std::vector<const RunRow *> rows;
            for (const RunRow &r : m.rows) {
                if (r.job->labels[k] == label) rows.push_back(&r);
            }
            m.groups.push_back(group_of(manifest.axes[k].name, label, rows));
        }
    }
    std::map<std::string, const RunRow *> by_id;
    for (const RunRow &r : m.rows) by_id[r.job->id] = &r;
    for (const RunRow &r : m.rows) {
        // Starts from the host run only, whose pair is the arm run's id, so a pair is not compared
        // twice and host and arm land in the right places.
        if (r.job->arm || r.job->pair.empty()) continue;
        const RunRow *arm = by_id.count(r.job->pair) ? by_id[r.job->pair] : nullptr;
        // A pair counts as compared only when both runs are in the manifest and recorded.
        if (!arm || !r.recorded || !arm->recorded) continue;
        ++m.pairs_compared;
        // The size is compared along with the digest, so a difference in either one makes a
        // mismatch; steering does the same with its number of bursts.
        const bool console = r.console_digest != arm->console_digest || r.console_bytes != arm->console_bytes;
        const bool steering = r.steering_digest != arm->steering_digest || r.bursts != arm->bursts;
        if (console || steering) {
            m.mismatches.push_back({&r, arm, console && steering ? "console and steering" : console ? "console" : "steering"});
        }
    }
    // options.tracks is the most runs to replay; 0 replays none. This has to come before the
    // writing below, because a replay can add to the notes that the summaries print.
    for (const RunRow *r : worst_runs(m.rows, options.tracks)) {
        if (auto t = replay_track(out / "tracks", *r, m.notes)) m.tracks.push_back(std::move(*t));
    }
    write_runs(out, m, records);
    write_summary(out, m);
    write_file(out / "summary.md", summary_text(m));
    write_file(out / "report.html", report_html(m));
    return m;
}

}  // namespace campaign
