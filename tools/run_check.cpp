#include "run_check.h"

#include <algorithm>
#include <cstdio>

#include "contract.h"

namespace navsim {

using harness::kBurstFrames;
using harness::kLastWaypoint;
using harness::kMaxByte;
using harness::position_value;

void RunCheck::listen(harness::ReportReader &reader)
{
    reader.on_report([this](const harness::Report &r) { report(r); });
    reader.on_power_up([this](const harness::PowerUp &) { power_up(); });
}

// Reports cut short count for what they printed: an index, a position.
void RunCheck::report(const harness::Report &r)
{
    if (r.complete) ++reports_;
    if (r.point_index && (*r.point_index < 0 || *r.point_index > kLastWaypoint)) ++index_out_of_range_;
    if (r.x && r.y && r.lat && r.lon) positions_.push_back({r.position_at, *r.x, *r.y, *r.lat, *r.lon});
}

void RunCheck::burst(const sim::SteeringController::Burst &b)
{
    ++bursts_;
    if (b.frames != kBurstFrames || b.errors != 0) ++malformed_;
    if (b.common > kMaxByte) out_of_range_ += static_cast<std::uint64_t>(b.frames - b.errors);
}

bool RunCheck::Figures::passed() const
{
    return power_ups == 1 && restarts == 0 && !crashed && index_out_of_range == 0 && malformed_bursts == 0 &&
           bytes_out_of_range == 0 && not_sent_other == 0;
}

RunCheck::Figures RunCheck::finish(const sim::GpsReceiver &gps, bool restarted, bool crashed) const
{
    Figures f;
    f.reports = reports_;
    f.power_ups = power_ups_;
    f.restarts = (power_ups_ > 1 ? power_ups_ - 1 : 0) + (restarted ? 1 : 0);
    f.crashed = crashed;
    f.index_out_of_range = index_out_of_range_;
    f.bursts = bursts_;
    f.malformed_bursts = malformed_;
    f.bytes_out_of_range = out_of_range_;
    f.gga_sent = gps.gga_sent();
    f.gga_corrupted = gps.gga_corrupted();
    f.data_bits = gps.data_bits_sent();
    f.bits_flipped = gps.bits_flipped();
    f.garbage_bytes = gps.garbage_bytes();

    std::map<std::pair<std::string, std::string>, std::vector<sim::Picos>> sent, floor;
    for (const auto &g : gps.gga_record()) (g.checksum_floor ? floor : sent)[{g.lat, g.lon}].push_back(g.at);
    for (const Position &r : positions_) {
        ++f.positions;
        auto it = sent.find({r.lat, r.lon});
        bool values_right = r.x == position_value(r.lat) && r.y == position_value(r.lon);
        if (it != sent.end() && values_right) {
            // Age from the latest sending before the report.
            auto &times = it->second;
            auto after = std::upper_bound(times.begin(), times.end(), r.at);
            if (after != times.begin()) {
                f.oldest_s = std::max(f.oldest_s, sim::to_seconds(r.at - *std::prev(after)));
                continue;
            }
        }
        if (floor.count({r.lat, r.lon})) {
            ++f.not_sent_checksum;
            continue;
        }
        ++f.not_sent_other;
        if (f.unsent.size() < 5) {
            char buf[160];
            std::snprintf(buf, sizeof buf, "at %.3f s: xpt %ld ypt %ld //%s, %s", sim::to_seconds(r.at), r.x, r.y,
                          r.lat.c_str(), r.lon.c_str());
            f.unsent.emplace_back(buf);
        }
    }
    return f;
}

std::string RunCheck::text(const Figures &f)
{
    std::string s;
    char buf[400];
    auto line = [&](const char *fmt, auto... v) {
        std::snprintf(buf, sizeof buf, fmt, v...);
        s += "navsim: check: ";
        s += buf;
        s += "\n";
    };
    using ull = unsigned long long;
    line("%llu reports, %llu power-up(s), %llu restart(s)%s", ull(f.reports), ull(f.power_ups), ull(f.restarts),
         f.crashed ? ", stopped by a fault" : "");
    line("waypoint index outside 0..%d in %llu report(s)", kLastWaypoint, ull(f.index_out_of_range));
    line("%llu steering bursts, %llu malformed, %llu byte(s) above %d", ull(f.bursts), ull(f.malformed_bursts),
         ull(f.bytes_out_of_range), kMaxByte);
    line("%llu positions checked against %llu GGA sentences sent (%llu of them with flipped bits); the oldest "
         "reached guidance %.1f s after it was sent",
         ull(f.positions), ull(f.gga_sent), ull(f.gga_corrupted), f.oldest_s);
    line("positions not sent: %llu through a checksum that still held, %llu otherwise", ull(f.not_sent_checksum),
         ull(f.not_sent_other));
    for (const auto &u : f.unsent) line("  not sent: %s", u.c_str());
    if (f.data_bits) {
        line("GPS line: %llu data bits, %llu flipped, %llu garbage bytes", ull(f.data_bits), ull(f.bits_flipped),
             ull(f.garbage_bytes));
    }
    line("%s", f.passed() ? "passed" : "FAILED");
    return s;
}

}  // namespace navsim
