// The fault table: every fault a run can have, one row each, as people and
// programs know it: its name (the option, the file's and the page's
// `name`), a line of help, its values with units and ranges, when it holds
// (the whole run, a window, an instant), how it is switched on at power-up
// and on and off while the run goes, and what the run check counts of it.
// The command line, scenario files, the live page and the check all read
// this one table; a new fault is a row and its mechanism.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chip/clock.h"

namespace harness {

class Rig;
struct RigConfig;
struct CheckFigures;

enum class FaultId {
    GpsRateError,
    GpsBitErrors,
    GpsGarbage,
    GpsDropout,
    GpsSilent,
    GpsGlitch,
    NoCompass,
    CompassStuck,
    EncoderNoise,
    Inject,
};

// A value a fault takes: a number within its range, or one of some words.
struct FaultParam {
    std::string_view name = {};  // the key in a file or a page request: "rate"
    std::string_view unit = {};  // "m", "(a probability)"; for words, the list
    double lo = 0, hi = 0;
    bool above = false;     // lo itself excluded
    bool whole = false;
    std::optional<double> fallback = {};  // when not given
    std::span<const std::string_view> words = {};  // a choice; its value is the index
    std::optional<double> suggested = {};  // what the live page offers first, if not the fallback
    bool page = true;       // the live page sets it (else it takes what it finds, as 0)
};

// When a fault holds.
enum class FaultTiming {
    WholeRun,  // from power-up to the end; the live page may switch it on for a while
    Window,    // from `from` for `for` simulated seconds
    Instant,   // at `at`
};

struct FaultSetting;

struct FaultRow {
    FaultId id;
    std::string_view name, title, help;
    // How the command line writes its values: the params' names in braces,
    // "{rate}", "{from}:{for}", "{kind}@{at}"; empty: a flag.
    std::string_view form;
    std::vector<FaultParam> params;
    FaultTiming timing = FaultTiming::WholeRun;
    bool repeatable = false;
    bool live = false;         // can be switched on from the live page
    bool arm_only = false;     // needs the emulator
    bool course_only = false;  // needs the world of a course
    // At power-up: the rig is built with it.
    void (*configure)(RigConfig &, const FaultSetting &, std::uint64_t seed) = nullptr;
    // From the live page: on from `now`, and off again at its end, back to
    // what the scenario's own settings make it.
    void (*switch_on)(Rig &, const FaultSetting &, sim::Picos now) = nullptr;
    void (*switch_off)(Rig &, std::span<const FaultSetting> scenario, sim::Picos now) = nullptr;
    // The check's line about it, if it counts something of its own.
    std::string (*counts)(const CheckFigures &) = nullptr;
};

// A fault in a scenario: its row's values, in the row's order, and its
// times (a window's or an instant's; a whole-run fault switched on from
// the page has a window too).
struct FaultSetting {
    FaultId id;
    std::vector<double> values;
    double from = 0;                    // s; Instant: when
    std::optional<double> seconds;      // how long; none: to the end

    const FaultRow &row() const;
    double value(std::string_view param) const;
    bool windowed() const { return seconds.has_value(); }
    bool operator==(const FaultSetting &) const = default;
};

std::span<const FaultRow> fault_table();
const FaultRow &fault_row(FaultId id);
const FaultRow *fault_named(std::string_view name);

// The limits the page may set: how long a fault switched on may last.
inline constexpr double kMaxLiveFaultSeconds = 3600;
// Times of faults (and typed input) lie within this.
inline constexpr double kMaxFaultTime = 1e7;

// A setting's values as a person reads them: "GPS bit errors 0.001".
std::string describe(const FaultSetting &s);
// A decimal number and nothing else: no hex, no inf or nan, nothing after it.
std::optional<double> decimal(std::string_view text);
// A value as the command line and the files write it: shortest exact form.
std::string value_text(const FaultParam &p, double v);
// Reads one value; what is wrong with it otherwise.
std::optional<double> param_value(const FaultParam &p, std::string_view text, std::string &why);
// Reads a setting written in the row's command-line form; what is wrong
// otherwise, in words that follow "--NAME needs ...".
std::optional<FaultSetting> parse_form(const FaultRow &row, std::string_view text, std::string &why);
// The setting in the row's command-line form (for --print-scenario's
// reader, and for messages).
std::string form_text(const FaultSetting &s);
// The form as the help shows it: "R", "S:D", "KIND@S".
std::string form_help(const FaultRow &row);

}  // namespace harness
