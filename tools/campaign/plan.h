// A campaign file and the runs it stands for. The file (TOML) gives a base
// scenario, read by the scenario files' reader, and the axes to sweep: any
// scenario setting as a list of values (or a range of whole numbers), the
// course files, and named fault mixes whose values may be lists too. The
// runs are every combination, in a fixed order, so that the same file
// always gives the same runs under the same ids.
//
//     name = "smoke"
//     [scenario]              # the base: a scenario file's keys
//     max-seconds = 900
//     [sweep]
//     seed = { from = 1, to = 3 }
//     gps-noise = [0, 2]
//     course-file = ["", "../courses/park_loop.gpx"]   # "": the built-in course
//     [[mix]]
//     name = "clean"
//     [[mix]]
//     name = "bit errors"
//     [[mix.fault]]
//     name = "gps-bit-errors"
//     rate = [1e-5, 1e-4]
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cache.h"
#include "scenario.h"

namespace campaign {

// A campaign file that cannot be read, or a combination that cannot run:
// what() names the file, the line or the run, and why.
struct PlanError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One swept axis and its values as the tables show them.
struct Axis {
    std::string name;                 // "target", "course", "mix", a setting's key, "seed"
    std::vector<std::string> labels;  // in the order of the runs
    std::vector<std::optional<double>> numbers;  // a numeric axis' values, else nullopt
    bool numeric() const { return !numbers.empty() && numbers.front().has_value(); }
};

struct Run {
    std::string id;                 // "r0001"
    std::vector<std::size_t> at;    // its value's index on each axis
    harness::Scenario scenario;     // without outputs: the step adds them
    std::optional<CourseCache::Course> course;  // a course of the cache; none: the built-in one
    std::string pair;               // the same run on the other target, when both are swept
    std::string line;               // the navsim command that replays it
};

struct PlanSettings {
    std::string navsim;             // the navsim of the built-in course
    const CourseCache *cache = nullptr;
    bool both_targets = false;      // every run on the host build and on the image
};

// What a campaign adds to its runs.
struct RunLimits {
    std::uint64_t memory_mb = 2048;   // address space per run
    bool keep_outputs = false;        // keep each run's console, steering and standard error
    std::uint64_t runs_per_task = 0;  // Slurm: runs per array task; 0: worked out from the count
};

struct Plan {
    std::string name, file;
    std::vector<Axis> axes;
    std::vector<Run> runs;
    RunLimits limits;
    // What a user may want to know: seeds that change nothing, and the like.
    std::vector<std::string> notes;

    // The courses the runs use, each once, and whether any runs it on the image.
    struct CourseUse {
        CourseCache::Course course;
        bool host = false, arm = false;
    };
    std::vector<CourseUse> courses() const;
};

// Reads the campaign file and works out its runs. Throws PlanError.
Plan read_plan(const std::string &file, const PlanSettings &settings);

}  // namespace campaign
