#include "track_frames.h"

#include <algorithm>

#include <cmath>

#include <nlohmann/json.hpp>

#include "feed.h"

namespace live {

void TrackFrames::point(double t, const sim::Point &p)
{
    const harness::TrackSample x{t, p, 0};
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

namespace {

// Figures to as many decimals as the page shows: the frames stay small.
double round_to(double v, int decimals)
{
    const double scale = std::pow(10.0, decimals);
    return std::round(v * scale) / scale;
}

}  // namespace

std::string TrackFrames::json(const std::vector<harness::TrackSample> &track,
                              const std::deque<sim::SteeringController::Burst> &bursts)
{
    using nlohmann::ordered_json;
    ordered_json points = ordered_json::array(), shown = ordered_json::array();
    for (const auto &x : track) points.push_back({round_to(x.t, 1), round_to(x.p.north, 2), round_to(x.p.west, 2)});
    for (const auto &b : bursts) {
        shown.push_back({round_to(sim::to_seconds(b.start), 3), b.direction ? 1 : 0, b.value, b.frames, b.errors});
    }
    return ordered_json{{"track", points}, {"bursts", shown}}.dump();
}

}  // namespace live
