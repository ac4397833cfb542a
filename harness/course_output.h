// What a course run leaves behind: its summary, the track as an SVG
// picture, and the track and waypoints as GPX.
#pragma once

#include <cstdint>
#include <optional>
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

// The summary's figures of one pass, taken sample by sample: memory does
// not grow with the run.
class CourseTally {
public:
    // Of the course the firmware steered; it must outlive the tally.
    explicit CourseTally(const harness::Course &course);
    void add(const TrackSample &x);
    // A power-up: the pass begins again.
    void restart() { s_ = CourseTally(*course_).s_; }
    // The figures so far; the pass lasted to the last sample added.
    CourseSummary summary(const std::vector<std::pair<double, int>> &advances, double distance_driven,
                          bool finished) const;

private:
    const harness::Course *course_;
    CourseSummary s_;
};

// Of the course the firmware steered.
CourseSummary summarize(const harness::Course &course, const std::vector<TrackSample> &track,
                        const std::vector<std::pair<double, int>> &advances, double distance_driven, bool finished);

// A track in bounded memory: every sample while kMaxPoints hold them, then
// every second one, every fourth, ..., always evenly spaced, with the first
// and the latest sample. A run that fits keeps its whole track.
class ThinnedTrack {
public:
    static constexpr std::size_t kMaxPoints = 8192;  // 68 minutes of a track sampled every 0.5 s

    explicit ThinnedTrack(std::size_t max_points = kMaxPoints) : max_(max_points) {}
    void add(const TrackSample &x);
    // The samples kept, in time order, the latest one last.
    std::vector<TrackSample> samples() const;
    std::uint64_t offered() const { return offered_; }
    std::size_t kept() const { return kept_.size() + (latest_ ? 1 : 0); }

private:
    std::size_t max_;
    std::uint64_t offered_ = 0, stride_ = 1;  // kept: the samples whose index is a multiple of stride_
    std::vector<TrackSample> kept_;
    std::optional<TrackSample> latest_;  // when it is not among kept_
};
std::string summary_text(const CourseSummary &s);

// Writes the whole file or none of it; FileError (run_files.h) when it
// cannot be written.
void write_svg(const std::string &path, const harness::Course &course, const std::vector<TrackSample> &track,
               const std::vector<TrackSample> &reports, const CourseSummary &s);
void write_gpx(const std::string &path, const harness::Course &course, const std::vector<TrackSample> &track);

}  // namespace harness
