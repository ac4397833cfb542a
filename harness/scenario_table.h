// A scenario's keys read from a TOML table that is part of a larger file (a
// campaign's base scenario, one value of a swept setting, a mix of
// faults), by the reader of scenario files and with its messages. `where`
// names the table in those messages ("FILE" or "FILE: mix \"x\""), and
// relative file names are taken from `dir`.
#pragma once

#include <string>

#include <toml++/toml.h>

#include "scenario.h"

namespace harness {

// Reads the keys of `t` over `into`, as read_scenario_file reads a file's:
// the keys given go into `given`. Throws ScenarioError.
void read_scenario_table(const toml::table &t, const std::string &where, const std::string &dir, Scenario &into,
                         Given &given);

}  // namespace harness
