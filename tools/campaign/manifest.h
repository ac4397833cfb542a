// A campaign's folder: what the runners and the merge share.
//
//     OUT/jobs.tsv         the jobs table: ID, a tab, the navsim command that replays the run
//     OUT/campaign.json    the campaign: its axes and each run's values on them
//     OUT/runs/ID.json     each run's record: navsim's summary and what the step measured
//     OUT/joblog           GNU parallel's job log (campaign run)
//     OUT/campaign.sbatch  the Slurm array script (campaign slurm), its logs in OUT/slurm/
#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "plan.h"

namespace campaign {

struct ManifestError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A file's bytes; empty when it cannot be read.
std::string slurp(const std::filesystem::path &p);
// Written whole or not at all: a reader never sees half a file.
// ManifestError when it cannot be written.
void write_file(const std::filesystem::path &p, const std::string &text);

struct Manifest {
    std::string name, file;
    std::vector<Axis> axes;
    struct Job {
        std::string id, line, pair;
        std::vector<std::string> labels;  // its value on each axis
        bool arm = false;
    };
    std::vector<Job> jobs;
    RunLimits limits;
};

std::string jobs_table(const Plan &plan);
Manifest manifest_of(const Plan &plan);

// Writes the jobs table and the campaign into `out`; a folder that holds
// another campaign's table is refused, so that no record is taken for a
// run it is not.
void write_manifest(const std::filesystem::path &out, const Plan &plan);
Manifest read_manifest(const std::filesystem::path &out);

// Where a run's files go.
inline std::filesystem::path runs_dir(const std::filesystem::path &out) { return out / "runs"; }
inline std::filesystem::path record_path(const std::filesystem::path &out, const std::string &id)
{
    return runs_dir(out) / (id + ".json");
}

}  // namespace campaign
