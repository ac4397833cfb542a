// Scenarios as files (TOML) and as JSON. A file's keys are the command
// line's options without their dashes; faults are [[fault]] tables with
// the row's `name`, its values by name and its times (`from` and `for`, or
// `at`); console input is [[type]] tables with `text` and `at`. Relative
// file names are taken from the scenario file's folder.
//
//     target = "arm"
//     seconds = 120
//     [[fault]]
//     name = "gps-dropout"
//     from = 30
//     for = 10
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "scenario.h"

namespace harness {

// A scenario file that cannot be read as one: what() names the file, the
// line and the key.
struct ScenarioError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads `path` over `into` (its defaults, or what was there before): the
// keys it gives go into `given`. Throws ScenarioError.
void read_scenario_file(const std::string &path, Scenario &into, Given &given);

// The scenario as a file that reads back into the same run: every setting
// that differs from the default, file names made absolute.
std::string scenario_toml(const Scenario &s);

// The scenario as the summary file gives it: every setting.
nlohmann::json scenario_json(const Scenario &s);

}  // namespace harness
