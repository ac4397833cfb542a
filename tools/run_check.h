// The run verifier: watches the console and the steering line of a run and
// holds them, at its end, against the rules every run must keep whatever
// its inputs do: one power-up and no restart, the waypoint index inside the
// table, well-formed steering bursts of bytes 0 to 55, and every position
// that reaches the guidance one that the GPS receiver really sent.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "devices/gps_receiver.h"
#include "devices/steering.h"
#include "report.h"

namespace navsim {

class RunCheck {
public:
    // Takes the reports and power-ups the reader makes of the console.
    void listen(harness::ReportReader &reader);
    void report(const harness::Report &r);
    void power_up() { ++power_ups_; }
    void burst(const sim::SteeringController::Burst &b);

    struct Figures {
        std::uint64_t reports = 0, power_ups = 0, restarts = 0;
        bool crashed = false;                 // stopped in an exception handler or by a fault
        std::uint64_t index_out_of_range = 0; // reports whose "point count" lies outside the table
        std::uint64_t bursts = 0, malformed_bursts = 0, bytes_out_of_range = 0;
        std::uint64_t positions = 0;          // reported and checked
        std::uint64_t not_sent_checksum = 0;  // from a corrupted sentence whose checksum held
        std::uint64_t not_sent_other = 0;     // from nowhere the receiver can account for
        double oldest_s = 0;                  // largest age of a position when reported
        std::uint64_t gga_sent = 0, gga_corrupted = 0, data_bits = 0, bits_flipped = 0, garbage_bytes = 0;
        std::vector<std::string> unsent;      // the first few positions not sent, for the reader
        bool passed() const;
    };
    // The run ended; `restarted` on the host build, whose jump to the reset
    // vector ends the run, `crashed` when it stopped in an exception.
    Figures finish(const sim::GpsReceiver &gps, bool restarted, bool crashed) const;
    static std::string text(const Figures &f);

private:
    struct Position {
        sim::Picos at;
        long x, y;
        std::string lat, lon;
    };

    std::uint64_t reports_ = 0, power_ups_ = 0, index_out_of_range_ = 0;
    std::uint64_t bursts_ = 0, malformed_ = 0, out_of_range_ = 0;
    std::vector<Position> positions_;
};

}  // namespace navsim
