// One run of a jobs table, as the engines start it (GNU parallel, a Slurm
// array task): navsim with the campaign's outputs, and a record of it. It
// succeeds once the record is written, whatever the run's check said: a
// failed check is a result, and an engine retries only what could not run
// or could not be recorded. A record already there is kept and the run is
// not made again, so a campaign resumes on any engine.
#pragma once

#include <filesystem>
#include <string>

#include "plan.h"

namespace campaign {

// The exit code: 0 recorded (now or before), 1 not recorded, 128 + the
// signal that ended it.
int run_step(const std::filesystem::path &out, const std::string &id, const std::string &line, const RunLimits &limits);

// The digest of a steering CSV's values, without their times: the host
// build and the image put the same bursts at slightly different moments.
struct SteeringDigest {
    std::uint64_t bursts = 0;
    std::string digest;
};
SteeringDigest steering_digest(const std::string &csv);

}  // namespace campaign
