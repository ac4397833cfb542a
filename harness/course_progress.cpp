#include "course_progress.h"

#include <algorithm>

#include "contract.h"

namespace harness {

CourseProgress::CourseProgress(ReportReader &reader, const sim::Clock &clock, int last)
    : reader_(reader), clock_(clock), last_(last)
{
    reader.on_power_up([this](const PowerUp &) { power_up(); });
    reader.on_report([this](const Report &r) { report(r); });
}

void CourseProgress::power_up()
{
    waypoint_ = distance_ = 0;
    if (++power_ups_ == 1) return;
    last_index_ = 0;
    advances_.clear();
    for (const auto &f : restart_listeners_) f();
}

void CourseProgress::report(const Report &r)
{
    // A report cut short still told its index.
    waypoint_ = r.point_index.value_or(waypoint_);
    distance_ = r.distance.value_or(distance_);
    if (!r.complete) return;
    ++reports_;
    const double t = sim::to_seconds(clock_.now());
    if (!done_ && last_index_ == last_ && distance_ < kArrivalUnits) {
        advances_.emplace_back(t, last_);
        done_ = true;
    }
    for (int i = last_index_; i < waypoint_; ++i) advances_.emplace_back(t, i);
    last_index_ = std::max(last_index_, waypoint_);
    for (const auto &f : report_listeners_) f();
}

}  // namespace harness
