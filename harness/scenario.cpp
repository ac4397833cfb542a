/*
 * Holds the table that describes a run's options, reads single numbers against it, and checks a
 * filled-in scenario as a whole. A reader looks a key up with setting_named(), puts a number
 * through setting_number() and stores it through the row's member pointer; once settings, faults
 * and typed input are in, settle() looks at how they combine. settle() needs the keys given as
 * well as the scenario, because a default value looks the same whether it was set or not. It
 * returns the first problem as text and changes nothing in the scenario but the target.
 */
#include "scenario.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "chip/part.h"

namespace harness {

namespace {

constexpr std::string_view kCourse = "The course (the default: a vehicle drives the waypoints)";
constexpr std::string_view kLog = "A recorded log instead";
constexpr std::string_view kTarget = "Target and debugging";

constexpr std::array<std::string_view, 5> kGroups = {kCourse, kLog, kFaultGroup, kRunGroup, kTarget};

using K = SettingKind;

// The kind and the member pointer of a row must agree, because code that switches on the kind
// follows the matching pointer, for Text and File without testing it. The course row has no field,
// since an empty nmea already means the course, and the Target row is handled by its kind. The
// seed stops at 2^53 = 9007199254740992 because values pass through a double, which holds each
// whole number up to there exactly.
const std::vector<SettingRow> kSettings = {
    {.key = "course", .value = "", .group = kCourse, .help = "drive the course (the default)", .kind = K::Flag},
    {.key = "course-file", .value = "FILE", .group = kCourse,
     .help = "the course file (GPX or QGC WPL) the firmware was built from (cmake -DVNX_COURSE=FILE); without it, "
             "the firmware's own table",
     .kind = K::File, .text = &Scenario::course_file},
    {.key = "track", .value = "FILE.svg", .group = kCourse, .help = "picture of the course and the track driven",
     .kind = K::File, .text = &Scenario::track, .file_is_output = true},
    {.key = "gpx", .value = "FILE", .group = kCourse, .help = "the track and waypoints as GPX 1.1", .kind = K::File,
     .text = &Scenario::gpx, .file_is_output = true},
    {.key = "speed", .value = "M/S", .group = kCourse, .help = "vehicle speed (default 1.5)", .kind = K::Number,
     .lo = 0, .hi = 100, .above = true, .unit = "m/s", .number = &Scenario::speed},
    {.key = "turn-rate", .value = "DEG/S", .group = kCourse, .help = "turn rate at full steering (default 30)",
     .kind = K::Number, .lo = 0, .hi = 3600, .above = true, .unit = "degrees per second", .number = &Scenario::turn_rate},
    {.key = "gps-noise", .value = "M", .group = kCourse, .help = "GPS position noise, standard deviation in metres",
     .kind = K::Number, .lo = 0, .hi = 10000, .unit = "m", .number = &Scenario::gps_noise},
    {.key = "compass-noise", .value = "DEG", .group = kCourse, .help = "compass noise, standard deviation in degrees",
     .kind = K::Number, .lo = 0, .hi = 360, .unit = "degrees", .number = &Scenario::compass_noise},
    {.key = "seed", .value = "N", .group = kCourse, .help = "seed of the noise and the faults (default 1)",
     .kind = K::Whole, .lo = 0, .hi = 9007199254740992.0, .whole = &Scenario::seed},
    {.key = "max-seconds", .value = "S", .group = kCourse,
     .help = "an unfinished course fails after S simulated s (default 3600)", .kind = K::Number, .lo = 0, .hi = 1e7,
     .above = true, .unit = "s", .number = &Scenario::max_seconds},
    {.key = "soak", .value = "", .group = kCourse,
     .help = "once the course is done, hold at the last waypoint until --seconds", .kind = K::Flag,
     .flag = &Scenario::soak},
    {.key = "nmea", .value = "FILE", .group = kLog,
     .help = "the GPS receiver replays FILE (1 Hz epochs), read as it is sent", .kind = K::File,
     .text = &Scenario::nmea},
    {.key = "gps-continuous", .value = "", .group = kLog, .help = "send the log back to back instead of in epochs",
     .kind = K::Flag, .flag = &Scenario::gps_continuous},
    {.key = "heading", .value = "DEG", .group = kLog,
     .help = "heading the compass gives (default 0; the course's compass follows the vehicle)", .kind = K::Number,
     .lo = -360, .hi = 360, .unit = "degrees", .number = &Scenario::heading},
    {.key = "encoder-hz", .value = "HZ", .group = kLog,
     .help = "encoder frequency (default 0; the course's encoder follows the vehicle)", .kind = K::Number, .lo = 0,
     .hi = 100000, .unit = "Hz", .number = &Scenario::encoder_hz},
    {.key = "cycles", .value = "N", .group = kRunGroup, .help = "stop after N reports", .kind = K::Whole, .lo = 1,
     .hi = 1e12, .unit = "reports", .opt_whole = &Scenario::cycles},
    {.key = "seconds", .value = "S", .group = kRunGroup, .help = "stop after S simulated seconds", .kind = K::Number,
     .lo = 0, .hi = 1e7, .above = true, .unit = "simulated s", .opt_number = &Scenario::seconds},
    {.key = "console", .value = "FILE", .group = kRunGroup, .help = "console bytes to FILE (default: standard output)",
     .kind = K::File, .text = &Scenario::console, .file_is_output = true},
    {.key = "steering", .value = "FILE", .group = kRunGroup, .help = "steering bursts as CSV", .kind = K::File,
     .text = &Scenario::steering, .file_is_output = true},
    {.key = "vcd", .value = "FILE", .group = kRunGroup, .help = "logic trace of the board pins", .kind = K::File,
     .text = &Scenario::vcd, .file_is_output = true},
    {.key = "summary-json", .value = "FILE", .group = kRunGroup,
     .help = "the run's summary as JSON: the scenario, how it ended and its exit code, the waypoints' times and "
             "closest approaches, the check's figures, the work done and the times",
     .kind = K::File, .text = &Scenario::summary_json, .file_is_output = true},
    {.key = "quiet", .value = "", .group = kRunGroup, .help = "no progress lines", .kind = K::Flag,
     .flag = &Scenario::quiet},
    {.key = "verify", .value = "", .group = kRunGroup,
     .help = "check the run at its end (always done with a fault): one power-up, no restart or crash, waypoint "
             "index within the table (0..10 for the built-in course), steering bursts of 50 equal bytes 0..55, every position reported one the "
             "receiver sent (those of corrupted sentences whose checksum still held are counted apart); a broken "
             "rule makes the exit code 1",
     .kind = K::Flag, .flag = &Scenario::verify},
    {.key = "exact", .value = "", .group = kRunGroup,
     .help = "run every poll loop pass by pass and, on the emulator, every instruction: the same bytes at the same "
             "times, only slower (by default time jumps over the passes that cannot see a change)",
     .kind = K::Flag, .flag = &Scenario::exact},
    {.key = "target", .value = "host|arm", .group = kTarget,
     .help = "the host build (default) or the flash image on the emulator", .kind = K::Target},
    {.key = "image", .value = "FILE", .group = kTarget,
     .help = "the flash image to run: ELF, raw binary or Intel HEX (implies --target arm)", .kind = K::File,
     .text = &Scenario::image},
    {.key = "strict", .value = "", .group = kTarget, .help = "end the run at a memory fault or stack overrun (arm only)",
     .kind = K::Flag, .flag = &Scenario::strict},
    {.key = "part", .value = "NAME", .group = kTarget,
     .help = "the chip the image runs on, with its flash and RAM: lpc2103 (32 KB, 8 KB) or lpc2102 (16 KB, 4 KB); "
             "default: the part an ELF image is linked for, else lpc2103 (arm only)",
     .kind = K::Text, .text = &Scenario::part},
};

bool has(const Given &given, std::string_view key) { return std::find(given.begin(), given.end(), key) != given.end(); }

// Whole values print in full, others with six significant digits: 10000000 stays "10000000", where
// %g alone would make it "1e+07", and 1.5 stays "1.5". The 1e17 bound keeps the text well inside
// the 40 bytes; from there on %g takes over.
std::string show(double v)
{
    char b[40];
    std::snprintf(b, sizeof b, v == std::floor(v) && std::fabs(v) < 1e17 ? "%.0f" : "%g", v);
    return b;
}

}  // namespace

// Gives the first fault with this id, even if a repeatable one occurs several times, or null when
// there is none. The pointer goes into the faults vector, so adding to or clearing that vector can
// leave it dangling.
const FaultSetting *Scenario::fault(FaultId id) const
{
    auto it = std::find_if(faults.begin(), faults.end(), [id](const FaultSetting &f) { return f.id == id; });
    return it == faults.end() ? nullptr : &*it;
}

std::span<const SettingRow> setting_table() { return kSettings; }
std::span<const std::string_view> setting_groups() { return kGroups; }

const SettingRow *setting_named(std::string_view key)
{
    for (const SettingRow &r : kSettings) {
        if (r.key == key) return &r;
    }
    return nullptr;
}

// Builds the wording from the same fields that setting_number() tests, so the two stay in step:
// cycles gives "a whole number from 1 to 1000000000000 reports", and the seed, having no unit,
// ends at its upper limit.
std::string range_text(const SettingRow &r)
{
    const bool whole = r.kind == SettingKind::Whole;
    std::string s = std::string(whole ? "a whole number " : "a number ") + (r.above ? "above " : "from ") + show(r.lo) +
                    (r.above ? ", up to " : " to ") + show(r.hi);
    if (!r.unit.empty()) s += " " + std::string(r.unit);
    return s;
}

std::optional<double> setting_number(const SettingRow &r, std::string_view text)
{
    // Decimal only, as the help says.
    const auto parsed = decimal(text);
    if (!parsed) return std::nullopt;
    const double v = *parsed;
    const bool whole = r.kind == SettingKind::Whole;
    // The upper limit is included, the lower one only when above is false: a speed of 0 is refused
    // but a gps-noise of 0 passes. Whole settings also refuse a fraction, so 2.5 cycles gives
    // nullopt.
    if ((r.above ? v <= r.lo : v < r.lo) || v > r.hi || (whole && v != std::floor(v))) return std::nullopt;
    return v;
}

// The checks run in order and the first problem ends them, so later ones can count on what earlier
// ones settled. Call it after all the settings, faults and typed input are in place, since it
// compares them with each other.
std::optional<std::string> settle(Scenario &s, const Given &given, SettingName name)
{
    auto n = [&name](std::string_view key) { return name(key); };
    if (has(given, "course") && !s.nmea.empty()) return n("course") + " and " + n("nmea") + ": one GPS source at a time";
    if (!s.course()) {
        // These are refused for being given at all, even at their default value, since a log
        // leaves no vehicle for them to act on. The seed is not listed because it also draws the
        // faults.
        for (const char *c : {"track", "gpx", "soak", "speed", "turn-rate", "gps-noise", "compass-noise", "max-seconds",
                              "course-file"}) {
            if (has(given, c)) return n(c) + " belongs to the course; with " + n("nmea") + " the log gives the positions";
        }
    } else {
        // The reverse case: with the course, a heading of 0 that was given is refused, while the
        // same 0 left as the default is not.
        if (has(given, "heading")) {
            return n("heading") + " has no effect on the course: its compass follows the vehicle (" +
                   n("compass-stuck") + " holds it)";
        }
        if (has(given, "encoder-hz")) {
            return n("encoder-hz") + " has no effect on the course: its encoder follows the vehicle's speed";
        }
    }
    // soak holds until seconds, so it has nothing to hold until without it; cycles does not count
    // as a substitute.
    if (s.soak && !s.seconds) return n("soak") + " needs " + n("seconds");
    // Each test adds 0 or 1, so the sum is how many settings want to take over the compass. On the
    // course, heading has been refused above, so it adds its 1 only with a log: heading plus one
    // compass fault makes 2 and is refused.
    const int compasses = (s.fault(FaultId::CompassStuck) != nullptr) + (s.fault(FaultId::NoCompass) != nullptr) +
                          has(given, "heading");
    if (compasses > 1) {
        return n("compass-stuck") + ", " + n("no-compass") + " and " + n("heading") + ": one compass at a time";
    }
    if (!s.image.empty()) {
        if (has(given, "target") && !s.arm()) {
            return n("image") + " runs on the emulator: it cannot go with " + n("target") + " host";
        }
        // From here on arm() holds for a run with an image, which lets strict, part and faults
        // marked arm_only pass without target being given.
        s.target = Target::Arm;
    }
    for (const FaultSetting &f : s.faults) {
        const FaultRow &row = f.row();
        if (row.arm_only && !s.arm()) return n(row.name) + " needs " + n("target") + " arm";
        if (row.course_only && !s.course()) {
            return n(row.name) + " needs the course: a log's positions are the receiver's own";
        }
        // Counts the whole list, f included, so a fault given once makes 1 and passes; two with
        // the same id make 2 and are refused unless the row is repeatable.
        const auto times = std::count_if(s.faults.begin(), s.faults.end(), [&](auto &g) { return g.id == f.id; });
        if (!row.repeatable && times > 1) {
            return n(row.name) + " is given " + std::to_string(times) + " times; it can be given once";
        }
    }
    if (s.strict && !s.arm()) return n("strict") + " needs " + n("target") + " arm";
    if (!s.part.empty()) {
        if (!sim::part_named(s.part)) {
            std::string names;
            for (const sim::Part &p : sim::parts()) names += (names.empty() ? "" : " or ") + std::string(p.name);
            return n("part") + " is " + names + ", not \"" + s.part + "\"";
        }
        if (!s.arm()) return n("part") + " needs " + n("target") + " arm";
    }
    if (s.seconds) {
        // Anything timed after the run's end would never happen.
        const double end = *s.seconds;
        auto late = [&](std::string_view key, double at) -> std::optional<std::string> {
            // The end itself is too late: with seconds at 60, a time of 60 is refused and 59.9
            // passes.
            if (at < end) return std::nullopt;
            return n(key) + " at " + show(at) + " s comes after the run ends (" + n("seconds") + " " + show(end) + ")";
        };
        for (const FaultSetting &f : s.faults) {
            // A whole-run fault has no start time to compare. For a window only the start counts,
            // so one from 50 s lasting 20 s passes in a 60 s run.
            if (f.row().timing == FaultTiming::WholeRun) continue;
            if (auto p = late(f.row().name, f.from)) return p;
        }
        for (const auto &t : s.typed) {
            if (auto p = late("type", t.at)) return p;
        }
    }
    return std::nullopt;
}

}  // namespace harness
