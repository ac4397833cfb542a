/*
 * Keeps recent sentences in a queue and indexes them by position, so lookups need not scan the
 * queue. add changes both together, and they must stay in step: letting a sentence go relies on
 * finding its entry in the index.
 */
#include "sent_positions.h"

#include <algorithm>

namespace harness {

void SentPositions::add(Sent s, sim::Picos now)
{
    while (!recent_.empty() && recent_.front().line_end + kKept < now) {
        const Sent &old = recent_.front();
        auto it = by_position_.find({old.lat, old.lon});
        // Kept in line order, so the oldest of its position is the first.
        if (old.checksum_floor) {
            --it->second.floors;
        } else {
            it->second.sent.pop_front();
        }
        // Dropping the entry with its last sentence keeps the map no larger than the queue.
        if (it->second.sent.empty() && it->second.floors == 0) by_position_.erase(it);
        recent_.pop_front();
    }
    Times &t = by_position_[{s.lat, s.lon}];
    if (s.checksum_floor) {
        ++t.floors;
    } else {
        t.sent.push_back(s.at);
    }
    recent_.push_back(std::move(s));
}

std::optional<sim::Picos> SentPositions::latest(const std::string &lat, const std::string &lon, sim::Picos by) const
{
    auto it = by_position_.find({lat, lon});
    if (it == by_position_.end()) return std::nullopt;
    const auto &times = it->second.sent;
    // Needs times in ascending order. With 10, 20 and 30 kept, `by` 20 gives 20, 25 gives 20 and 9
    // gives nothing.
    auto after = std::upper_bound(times.begin(), times.end(), by);
    if (after == times.begin()) return std::nullopt;
    return *std::prev(after);
}

bool SentPositions::through_checksum(const std::string &lat, const std::string &lon) const
{
    auto it = by_position_.find({lat, lon});
    return it != by_position_.end() && it->second.floors > 0;
}

}  // namespace harness
