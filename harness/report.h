// The console report read as it streams: one parser of the firmware's
// console bytes into typed reports and power-ups, for whoever subscribes.
// A report opens with its position ("xpt[] = X; ypt[] = Y;" and the text
// "//LAT' N, LON' W") and closes with a line of 24 asterisks; a field the
// firmware has not printed yet is empty.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chip/clock.h"

namespace harness {

struct Report {
    std::optional<long> x, y;                // position values, as printed
    std::optional<std::string> lat, lon;     // position text, as received from the GPS
    sim::Picos position_at = 0;              // end of the position text's line
    std::optional<std::string> time, fix, satellites;
    std::optional<long> encoder_counts, total_counts;
    std::optional<int> point_index;          // the waypoint steered for next
    std::optional<int> desired_heading, present_heading;
    std::optional<int> distance;             // to the waypoint steered for in this pass
    std::optional<int> crosstrack_error;
    std::optional<int> turn_direction;       // 1 toward growing angle (left), 0 right
    bool complete = false;                   // closed by its line of asterisks
    sim::Picos end = 0;                      // end of its last line
    bool empty() const;
};

struct PowerUp {
    sim::Picos at;       // end of the greeting
    std::string before;  // text on the greeting's line before it (an exception handler's message)
};

class ReportReader {
public:
    // A line is held up to twice this; past that its beginning goes,
    // kLineKept bytes at a time. A line that long (text that never ends
    // its line) is no field, and its tail still shows a greeting.
    static constexpr std::size_t kLineKept = 4096;

    // A console byte that ended at t.
    void feed(char c, sim::Picos t);
    // The stream ended at t: a report under way goes out as it stands.
    void finish(sim::Picos t);

    // Closed reports, and reports cut short (by a power-up or the end of the
    // stream, complete = false).
    void on_report(std::function<void(const Report &)> f) { report_listeners_.push_back(std::move(f)); }
    void on_power_up(std::function<void(const PowerUp &)> f) { power_up_listeners_.push_back(std::move(f)); }

    // The report being read: the fields its lines have given so far.
    const Report &current() const { return current_; }
    std::uint64_t reports() const { return reports_; }
    std::uint64_t power_ups() const { return power_ups_; }
    // Lines that carried a label but no value it could read.
    std::uint64_t malformed_lines() const { return malformed_; }

private:
    void line_done(sim::Picos t);
    bool read_field(std::string_view line);
    void deliver(sim::Picos t, bool complete);

    std::string line_;
    bool line_cut_ = false;  // line_ lost its beginning
    Report current_;
    std::uint64_t reports_ = 0, power_ups_ = 0, malformed_ = 0;
    std::vector<std::function<void(const Report &)>> report_listeners_;
    std::vector<std::function<void(const PowerUp &)>> power_up_listeners_;
};

}  // namespace harness
