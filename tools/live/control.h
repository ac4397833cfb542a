// What the live page may ask of a run: pause and resume, a pace, a restart
// from power-up, and a fault of the fault table switched on for a while. A
// request from the page is checked here before anything changes; the run
// gets it as one line of text and reads it back with from_line().
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "faults.h"

namespace live {

// Simulated seconds per real second; none: as fast as it goes.
using Pace = std::optional<double>;
inline constexpr double kMinPace = 0.01, kMaxPace = 10000;
// How long a fault from the page may last, simulated seconds.
inline constexpr double kMaxFaultSeconds = harness::kMaxLiveFaultSeconds;

struct Control {
    enum class Kind { Pause, Resume, Restart, SetPace, SwitchOn };
    Kind kind = Kind::Pause;
    Pace pace;                                      // SetPace
    harness::FaultId fault = harness::FaultId::GpsDropout;  // SwitchOn: a row the page may switch
    double seconds = 0;                             // SwitchOn: for this long
    std::vector<double> values = {};                // SwitchOn: the row's values, in its order

    std::string line() const;
    // A line made by line(); nullopt for anything else.
    static std::optional<Control> from_line(std::string_view line);
};

// The rows the page may switch on.
std::vector<const harness::FaultRow *> live_faults();

// A page's request: its action (the last part of /api/ACTION) and its
// parameters by name. The control it asks for, or what is wrong with it.
using Param = std::function<std::optional<std::string>(const std::string &name)>;
std::variant<Control, std::string> parse_request(std::string_view action, const Param &param);

// "max" or a decimal number within the range.
std::optional<Pace> parse_pace(std::string_view text);

}  // namespace live
