// The course as the reports tell it: the waypoint index as soon as a report
// prints it, the waypoints passed and when, and whether the course is done.
// The index a report prints is the one steered for next; its distance is
// to the one steered for before, so the course is done at the first report
// that finds the vehicle inside the radius of the last waypoint (the index
// holds there). A power-up after the first starts the course again.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "chip/clock.h"
#include "report.h"

namespace harness {

class CourseProgress {
public:
    // Times are the clock's when a report closes; `last` is the index the
    // firmware holds at once its course is done (Course::last()).
    CourseProgress(ReportReader &reader, const sim::Clock &clock, int last);
    CourseProgress(const CourseProgress &) = delete;
    CourseProgress &operator=(const CourseProgress &) = delete;

    // Of the report being read once it has printed one, else of the last.
    int waypoint() const { return reader_.current().point_index.value_or(waypoint_); }
    int distance() const { return distance_; }  // to the waypoint steered for in the last report
    std::uint64_t reports() const { return reports_; }  // closed, over every power-up
    bool done() const { return done_; }
    // (time in s, waypoint passed) since the last power-up.
    const std::vector<std::pair<double, int>> &advances() const { return advances_; }

    // After a closed report has been taken in.
    void on_report(std::function<void()> f) { report_listeners_.push_back(std::move(f)); }
    // After a restart (a power-up after the first) has been taken in.
    void on_restart(std::function<void()> f) { restart_listeners_.push_back(std::move(f)); }

private:
    void report(const Report &r);
    void power_up();

    const ReportReader &reader_;
    const sim::Clock &clock_;
    const int last_;
    int waypoint_ = 0, distance_ = 0;
    int last_index_ = 0;  // waypoint index of the report before
    std::uint64_t reports_ = 0, power_ups_ = 0;
    bool done_ = false;
    std::vector<std::pair<double, int>> advances_;
    std::vector<std::function<void()>> report_listeners_, restart_listeners_;
};

}  // namespace harness
