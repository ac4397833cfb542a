// A scenario as the navsim command line that builds it again: the inverse
// of navsim's reading of its options, so that a run can be named by the
// exact command that replays it (a campaign's jobs table is such lines).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scenario.h"

namespace harness {

// navsim's options for `s`, one word each: every setting that differs from
// the default (file names made absolute), then each fault in its row's
// command-line form, in the fault table's order, then the console input.
// navsim reads them back into the same scenario.
std::vector<std::string> scenario_arguments(const Scenario &s);

// One word as POSIX sh reads it back: bare when it has nothing the shell
// would take apart, else in single quotes.
std::string shell_word(std::string_view word);
// The words joined by spaces, each as shell_word writes it.
std::string shell_line(const std::vector<std::string> &words);

}  // namespace harness
