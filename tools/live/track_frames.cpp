#include "track_frames.h"

#include <algorithm>

#include "feed.h"
#include "json.h"

namespace live {

void TrackFrames::point(double t, const sim::Point &p)
{
    const navsim::TrackSample x{t, p, 0};
    whole_.add(x);
    new_points_.push_back(x);
}

void TrackFrames::burst(const sim::SteeringController::Burst &b)
{
    latest_bursts_.push_back(b);
    if (latest_bursts_.size() > kBurstsKept) latest_bursts_.pop_front();
    new_bursts_.push_back(b);
}

std::optional<TrackFrames::Frame> TrackFrames::take()
{
    if (new_points_.empty() && new_bursts_.empty()) return std::nullopt;
    added_since_whole_ += new_points_.size();
    std::optional<Frame> f;
    if (added_since_whole_ >= std::max(kFirstWhole, whole_.kept())) {
        f = Frame{frame::kTrack, json(whole_.samples(), latest_bursts_)};
        added_since_whole_ = 0;
    } else {
        f = Frame{frame::kAdd, json(new_points_, new_bursts_)};
    }
    new_points_.clear();
    new_bursts_.clear();
    return f;
}

std::string TrackFrames::json(const std::vector<navsim::TrackSample> &track,
                              const std::deque<sim::SteeringController::Burst> &bursts)
{
    Json j;
    j.begin_object().key("track").begin_array();
    for (const auto &x : track) j.begin_array().value(x.t, 1).value(x.p.north, 2).value(x.p.west, 2).end_array();
    j.end_array().key("bursts").begin_array();
    for (const auto &b : bursts) {
        j.begin_array().value(sim::to_seconds(b.start), 3).value(b.direction ? 1 : 0).value(b.value).value(b.frames)
            .value(b.errors).end_array();
    }
    j.end_array().end_object();
    return j.str();
}

}  // namespace live
