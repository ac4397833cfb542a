// What grows on the live page, the track and the steering bursts, framed
// so that neither the page nor its server holds more than a bounded
// picture however long the run: a frame adds what came since the one
// before, and now and then a whole frame gives the track so far, thinned,
// with the latest bursts, in place of everything before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "course_output.h"
#include "devices/steering.h"
#include "world/course.h"

namespace live {

class TrackFrames {
public:
    // The page shows the last 60 bursts.
    static constexpr std::size_t kBurstsKept = 60;
    // Points added before the first whole frame; after it, a whole frame
    // comes once as many points were added as it held, so that whole
    // frames cost no more than the adds between them.
    static constexpr std::size_t kFirstWhole = 1024;

    void point(double t, const sim::Point &p);
    void burst(const sim::SteeringController::Burst &b);

    struct Frame {
        const char *kind;  // frame::kAdd or frame::kTrack
        std::string json;
    };
    // What came since the last frame, or the whole picture when one is
    // due; nothing when nothing came.
    std::optional<Frame> take();

private:
    static std::string json(const std::vector<harness::TrackSample> &track,
                            const std::deque<sim::SteeringController::Burst> &bursts);

    harness::ThinnedTrack whole_;
    std::deque<sim::SteeringController::Burst> latest_bursts_;
    std::vector<harness::TrackSample> new_points_;
    std::deque<sim::SteeringController::Burst> new_bursts_;
    std::size_t added_since_whole_ = 0;
};

}  // namespace live
