// A scenario: one value that says everything a run is: the target and its
// image, the course or the log, the world, the faults with their times, the
// console input, the outputs and the stop rule. The command line, a
// scenario file and the live page each make one; the run takes nothing
// else. Its defaults are the run a bare `navsim` makes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "faults.h"

namespace harness {

enum class Target { Host, Arm };

struct Scenario {
    // Target and image.
    Target target = Target::Host;
    std::string image;                    // empty: the arm build's
    std::string part;                     // the chip's part (sim::kParts); empty: the one the image is linked for
    bool strict = false;                  // end the run at a memory fault (arm)
    bool exact = false;                   // every poll pass and instruction: the same run, slower

    // The GPS source: a log replayed, else a vehicle drives the course.
    std::string nmea;
    bool gps_continuous = false;          // the log back to back instead of in 1 Hz epochs
    std::string course_file;              // empty: the course built into the firmware

    // The world.
    double speed = 1.5;                   // m/s
    double turn_rate = 30;                // deg/s at full steering
    double gps_noise = 0;                 // m, standard deviation per axis
    double compass_noise = 0;             // degrees, standard deviation
    std::uint64_t seed = 1;               // of the noise and the faults
    double encoder_per_metre = 20;
    double heading = 0;                   // with a log: what the compass shows
    double encoder_hz = 0;                // with a log: the encoder's frequency

    // Faults, each a row of the fault table with its values and times.
    std::vector<FaultSetting> faults;

    struct Typed {
        std::string text;
        double at;                        // simulated s
    };
    std::vector<Typed> typed;             // console input

    // Outputs; empty: none (the console: standard output).
    std::string console, steering, vcd, track, gpx, summary_json;
    bool quiet = false;                   // no progress lines

    // The stop rule.
    std::optional<std::uint64_t> cycles;  // after this many reports
    std::optional<double> seconds;        // after this much simulated time
    double max_seconds = 3600;            // an unfinished course fails after this
    bool soak = false;                    // hold at the last waypoint until `seconds`
    bool verify = false;                  // check the run at its end even without a fault

    bool arm() const { return target == Target::Arm; }
    bool course() const { return nmea.empty(); }
    // The run check judges every run with a fault, and any run asked to.
    bool checked() const { return verify || !faults.empty(); }
    const FaultSetting *fault(FaultId id) const;
};

// Every setting of a scenario but its faults and its typed input, one row
// each: its key (the option without its dashes, the key in a file), the
// value it takes, its group and its help. The command line, scenario files
// and the summary all read this table.
// Text: a word, which settle() checks; File: a file name.
enum class SettingKind { Flag, Number, Whole, Text, File, Target };
struct SettingRow {
    std::string_view key = {}, value = {}, group = {}, help = {};
    SettingKind kind = SettingKind::Flag;
    double lo = 0, hi = 0;
    bool above = false;
    std::string_view unit = "";
    // Where it lives in the scenario (by kind: bool, double, u64, string, Target;
    // an optional one when `optional`).
    bool Scenario::*flag = nullptr;
    double Scenario::*number = nullptr;
    std::optional<double> Scenario::*opt_number = nullptr;
    std::uint64_t Scenario::*whole = nullptr;
    std::optional<std::uint64_t> Scenario::*opt_whole = nullptr;
    std::string Scenario::*text = nullptr;
    bool file_is_output = false;
};
std::span<const SettingRow> setting_table();
const SettingRow *setting_named(std::string_view key);
// The groups the help shows, in order.
std::span<const std::string_view> setting_groups();
// The group faults and console input go in.
inline constexpr std::string_view kFaultGroup = "Faults (drawn from --seed; on the log and the course alike)";
inline constexpr std::string_view kRunGroup = "Run length, input and outputs";

// What a number setting takes, as messages say it: "a number above 0, up to 100 m/s".
std::string range_text(const SettingRow &r);
// Reads a number setting's value; nullopt when it is not one or out of range.
std::optional<double> setting_number(const SettingRow &r, std::string_view text);

// The keys given (on a command line, in a file), to tell a setting left at
// its default from one set to it.
using Given = std::vector<std::string>;
// How a message names a setting: "--speed" on the command line, "speed" in a file.
using SettingName = std::function<std::string(std::string_view key)>;

// Works out what the settings imply (an image means the emulator), then
// looks for what cannot go together, what would have no effect, and times
// past the run's end: the problem, in words that name settings by `name`;
// nullopt when the scenario can run.
std::optional<std::string> settle(Scenario &s, const Given &given, SettingName name);

}  // namespace harness
