// What the live page may ask of a run: pause and resume, a pace, a restart
// from power-up, and a fault switched on for a while. A request from the
// page is checked here before anything changes; the run gets it as one
// line of text and reads it back with from_line().
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace live {

// The faults navsim has as options that can come and go during a run.
enum class Fault { GpsDropout, GpsBitErrors, GpsGarbage, CompassStuck, NoCompass };

// The option's name: "gps-dropout", ...
std::string_view fault_name(Fault f);
std::optional<Fault> fault_named(std::string_view name);
// For people: "GPS dropout", ...
std::string_view fault_title(Fault f);

// Simulated seconds per real second; none: as fast as it goes.
using Pace = std::optional<double>;
inline constexpr double kMinPace = 0.01, kMaxPace = 10000;
// How long a fault from the page may last, simulated seconds.
inline constexpr double kMaxFaultSeconds = 3600;
inline constexpr double kDefaultBitErrorRate = 0.001;

struct Control {
    enum class Kind { Pause, Resume, Restart, SetPace, SwitchOn };
    Kind kind = Kind::Pause;
    Pace pace;                  // SetPace
    Fault fault = Fault::GpsDropout;  // SwitchOn
    double seconds = 0;         // SwitchOn: for this long
    double rate = 0;            // SwitchOn, GpsBitErrors: each data bit flips with this probability

    std::string line() const;
    // A line made by line(); nullopt for anything else.
    static std::optional<Control> from_line(std::string_view line);
};

// A page's request: its action (the last part of /api/ACTION) and its
// parameters by name. The control it asks for, or what is wrong with it.
using Param = std::function<std::optional<std::string>(const std::string &name)>;
std::variant<Control, std::string> parse_request(std::string_view action, const Param &param);

// "max" or a number within the range.
std::optional<Pace> parse_pace(std::string_view text);

}  // namespace live
