// What a course run leaves behind: its summary, the track as an SVG
// picture, and the track and waypoints as GPX.
#pragma once

#include <string>
#include <vector>

#include "course.h"
#include "world/course.h"

namespace harness {

struct TrackSample {
    double t;         // simulated seconds
    sim::Point p;     // true position
    int target;       // waypoint index the firmware was heading for
};

struct CourseSummary {
    struct Leg {
        bool reached = false;
        double reached_at = 0;       // s, the report in which the index moved past it
        double closest = 1e9;        // m, while heading for it
    };
    std::vector<Leg> waypoints;      // one per table entry
    double total_time = 0, total_distance = 0;
    double worst_leg_offset = 0;     // m, largest distance from the straight legs
    bool finished = false;
};

// Of the course the firmware steered.
CourseSummary summarize(const harness::Course &course, const std::vector<TrackSample> &track,
                        const std::vector<std::pair<double, int>> &advances, double distance_driven, bool finished);
std::string summary_text(const CourseSummary &s);

// Writes the whole file or none of it; FileError (run_files.h) when it
// cannot be written.
void write_svg(const std::string &path, const harness::Course &course, const std::vector<TrackSample> &track,
               const std::vector<TrackSample> &reports, const CourseSummary &s);
void write_gpx(const std::string &path, const harness::Course &course, const std::vector<TrackSample> &track);

}  // namespace harness
