// A program run as a child process and waited for. The signals that would
// end this process (Ctrl-C, a kill, a hang-up) are passed on to the child
// instead, so that it ends as it would alone, and are told to the caller.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace campaign {

struct ChildSetup {
    std::vector<std::string> argv{};          // argv[0] is looked up in PATH
    std::string cwd{};                        // empty: this one
    std::string out{}, err{};                 // files for its standard output and error; empty: these
    bool null_out = false;                    // its standard output to /dev/null
    std::optional<std::uint64_t> address_space{};  // bytes, a limit on its memory
};

struct ChildEnd {
    int code = 0;       // exit code; 128 + the signal that ended it
    int signal = 0;     // the signal passed on to it, if one came; 0: none
    bool started = true;
    rusage usage{};     // the child's (and its waited-for children's)
};

// Runs and waits. `started` is false when the program could not be run.
ChildEnd run_child(const ChildSetup &setup);

}  // namespace campaign
