// The run verifier: watches the console and the steering line of a run and
// holds them, at its end, against the rules every run must keep whatever
// its inputs do: one power-up and no restart, the waypoint index inside the
// table, well-formed steering bursts of bytes 0 to 55, and every position
// that reaches the guidance one that the GPS receiver really sent.
//
// What the receiver sent, it learns from the line the receiver sends on:
// each handover as the device made it and as the line carried it.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "devices/steering.h"
#include "parts/noisy_line.h"
#include "faults.h"
#include "report.h"
#include "sent_positions.h"

namespace harness {

// The GGA sentences a receiver sent whole, as it made them, and every
// sentence that the line's flipped bits turned into another one the
// checksum still accepts: what a reader of the line can rightly have taken
// from it. The sentences of the last stretch of the line are kept, the
// rest counted.
class SentRecord {
public:
    // A sentence of the kind the firmware takes positions from.
    using Gga = harness::SentPositions::Sent;

    void pass(const sim::NoisyLine::Pass &p);

    const harness::SentPositions &positions() const { return positions_; }
    std::uint64_t gga_sent() const { return gga_sent_; }
    std::uint64_t gga_corrupted() const { return gga_corrupted_; }  // sent with a flipped bit
    std::uint64_t data_bits() const { return data_bits_; }          // on the line
    std::uint64_t bits_flipped() const { return bits_flipped_; }
    std::uint64_t garbage_bytes() const { return garbage_bytes_; }  // drawn, also those lost to a dropout
    std::uint64_t bytes_dropped() const { return bytes_dropped_; }  // handed over but never carried

private:
    harness::SentPositions positions_;
    std::uint64_t gga_sent_ = 0, gga_corrupted_ = 0, data_bits_ = 0, bits_flipped_ = 0, garbage_bytes_ = 0;
    std::uint64_t bytes_dropped_ = 0;
};

struct CheckFigures {
    std::uint64_t reports = 0, power_ups = 0, restarts = 0;
    bool crashed = false;                 // stopped in an exception handler or by a fault
    int last_waypoint = 0;                // of the table
    std::uint64_t index_out_of_range = 0; // reports whose "point count" lies outside the table
    std::uint64_t bursts = 0, malformed_bursts = 0, bytes_out_of_range = 0;
    std::uint64_t positions = 0;          // reported and checked
    std::uint64_t not_sent_checksum = 0;  // from a corrupted sentence whose checksum held
    std::uint64_t not_sent_other = 0;     // from nowhere the receiver can account for
    double oldest_s = 0;                  // largest age of a position when reported
    std::uint64_t gga_sent = 0, gga_corrupted = 0, data_bits = 0, bits_flipped = 0, garbage_bytes = 0;
    std::uint64_t bytes_dropped = 0;      // lost to a dropout
    std::vector<std::string> page_faults; // switched on during the run
    std::vector<std::string> unsent;      // the first few positions not sent, for the reader
    std::uint64_t glitched_epochs = 0;    // sent away from the true position
    // Each rule broken, with its figure: "2 power-ups (1 expected)".
    std::vector<std::string> broken() const;
    bool passed() const;
    };

class RunCheck {
public:
    // `last_waypoint`: the last index of the firmware's table.
    explicit RunCheck(int last_waypoint) : last_waypoint_(last_waypoint) {}
    // Takes the reports and power-ups the reader makes of the console.
    void listen(harness::ReportReader &reader);
    // Keeps the record of what the receiver sent on `line`.
    void listen(sim::NoisyLine &line);
    void report(const harness::Report &r);
    void power_up() { ++power_ups_; }
    void burst(const sim::SteeringController::Burst &b);
    // A fault switched on during the run (from the live page), as people
    // read it; the run is judged by the same rules.
    void note_fault(std::string what) { page_faults_.push_back(std::move(what)); }
    bool faults_noted() const { return !page_faults_.empty(); }

    using Figures = CheckFigures;
    // The run ended; `restarted` on the host build, whose jump to the reset
    // vector ends the run, `crashed` when it stopped in an exception.
    Figures finish(bool restarted, bool crashed) const;
    const SentRecord &record() const { return record_; }
    // The check's lines; `faults` adds each fault's own counts.
    static std::string text(const Figures &f, std::span<const FaultSetting> faults = {});

private:
    // Each position is checked as it is reported: what the receiver sent
    // up to then is all it can have come from.
    void position(sim::Picos at, long x, long y, const std::string &lat, const std::string &lon);

    int last_waypoint_;
    std::uint64_t reports_ = 0, power_ups_ = 0, index_out_of_range_ = 0;
    std::uint64_t bursts_ = 0, malformed_ = 0, out_of_range_ = 0;
    std::uint64_t positions_ = 0, not_sent_checksum_ = 0, not_sent_other_ = 0;
    double oldest_s_ = 0;
    std::vector<std::string> unsent_;
    std::vector<std::string> page_faults_;
    SentRecord record_;
};

// The figures as the summary file gives them.
nlohmann::json check_json(const CheckFigures &f);

}  // namespace harness
