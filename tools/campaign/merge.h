// The merge of a campaign's records into its tables and its report:
//
//     OUT/runs.csv, OUT/runs.jsonl   every run, one row (one JSON line) each
//     OUT/summary.csv, summary.json  per value of each swept axis: runs, arrivals, failed checks, wrong
//                                    positions, restarts; the time to finish, the largest distance from the
//                                    legs and the worst closest approach (median, 95th percentile, the worst
//                                    with its run and the command that replays it)
//     OUT/summary.md                 the same as text, with arrival tables across pairs of axes
//     OUT/mismatches.csv             host and image runs of one scenario whose console or steering differ
//     OUT/report.html                the page: plots as inline SVG, nothing loaded from elsewhere
//     OUT/tracks/ID.gpx              the worst runs replayed with their track
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "manifest.h"

namespace campaign {

// One run as the tables show it.
struct RunRow {
    const Manifest::Job *job = nullptr;
    bool recorded = false;
    std::string reason;
    int exit_code = 0;
    bool arrived = false;
    int reached = 0, waypoints = 0;
    std::optional<double> done_s, leg_offset_m, worst_closest_m;
    std::optional<bool> check_passed;
    std::uint64_t wrong_positions = 0, checksum_positions = 0, restarts = 0;
    double simulated_s = 0, wall_s = 0, cpu_s = 0;
    std::int64_t max_rss_kb = 0;
    std::uint64_t console_bytes = 0, bursts = 0;
    std::string console_digest, steering_digest;
};

// A figure over a set of runs.
struct Spread {
    std::size_t count = 0;
    double median = 0, p95 = 0, worst = 0;
    const RunRow *worst_run = nullptr;
};

// The runs that took one value of one axis (or all of them).
struct Group {
    std::string axis, value;
    std::size_t runs = 0, recorded = 0, arrived = 0, checked = 0, failed_checks = 0;
    std::uint64_t wrong_positions = 0, restarts = 0;
    Spread done_s{}, leg_offset_m{}, closest_m{};
};

struct Mismatch {
    const RunRow *host = nullptr, *arm = nullptr;
    std::string what;  // "console", "steering", "console and steering"
};

struct Track {
    const RunRow *run = nullptr;
    std::vector<std::pair<double, double>> waypoints, points;  // latitude, longitude
    std::string why;  // why it is among the worst
};

struct Merged {
    const Manifest *manifest = nullptr;
    std::vector<RunRow> rows;
    Group all;
    std::vector<Group> groups;  // each axis' values, in the axes' order
    std::vector<Mismatch> mismatches;
    std::size_t pairs_compared = 0;
    std::vector<Track> tracks;
    std::vector<std::string> notes;
};

struct MergeOptions {
    std::size_t tracks = 4;  // the worst runs replayed for their tracks; 0: none
};

// Reads OUT's records and writes the tables and the report. Runs not yet
// recorded are counted and listed, not guessed.
Merged merge(const std::filesystem::path &out, const Manifest &manifest, const MergeOptions &options);

// The figures of a set of runs, as merge gives them per group.
Group group_of(const std::string &axis, const std::string &value, const std::vector<const RunRow *> &rows);

}  // namespace campaign
