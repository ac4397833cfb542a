/*
 * Makes one run of a campaign and leaves a JSON record of it. run_step returns at once if a good
 * record exists; else it starts the job's line through a shell, reads the summary the run wrote,
 * adds the job's own data and renames the finished file into place. The record therefore appears
 * last, and its presence is what marks a run as done.
 */
#include "step.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cache.h"
#include "child.h"
#include "manifest.h"
#include "scenario_line.h"

namespace campaign {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Nothing is returned for a missing file, for broken JSON or for an object without "end", so a
// file cut short doesn't count as a result. It judges both the record and the run's own summary.
std::optional<json> read_json(const fs::path &p)
{
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    try {
        json j = json::parse(slurp(p));
        if (!j.is_object() || !j.contains("end")) return std::nullopt;
        return j;
    } catch (const json::exception &) {
        return std::nullopt;
    }
}

void remove_quietly(const fs::path &p)
{
    std::error_code ec;
    fs::remove(p, ec);
}

double seconds(const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

}  // namespace

SteeringDigest steering_digest(const std::string &csv)
{
    SteeringDigest d;
    std::string values;
    std::istringstream in(csv);
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        // The first line holds the column names and isn't counted as a burst.
        if (header) {
            header = false;
            continue;
        }
        const auto comma = line.find(',');
        // "12.50,90,95" leaves "90,95". The line break keeps values of neighbouring bursts apart
        // in the digest.
        values += (comma == std::string::npos ? line : line.substr(comma + 1)) + "\n";
        ++d.bursts;
    }
    d.digest = content_key(values);
    return d;
}

int run_step(const fs::path &out, const std::string &id, const std::string &line, const RunLimits &limits)
{
    const fs::path record = record_path(out, id);
    if (read_json(record)) return 0;
    const fs::path dir = runs_dir(out);
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path part = dir / (id + ".part.json"), console = dir / (id + ".console"), steering = dir / (id + ".csv"),
                   err = dir / (id + ".err");
    // A summary left by an earlier try would otherwise be taken for this run's.
    remove_quietly(part);
    // The line is the run's replay command as it stands; the step only adds
    // where its outputs go.
    const std::string command = "exec " + line + " --quiet --summary-json " + harness::shell_word(part.string()) +
                                " --console " + harness::shell_word(console.string()) + " --steering " +
                                harness::shell_word(steering.string());
    const ChildEnd end = run_child({.argv = {"/bin/sh", "-c", command},
                                    .err = err.string(),
                                    .null_out = true,
                                    .address_space = limits.memory_mb << 20});
    // A run not recorded leaves its standard error for the reader, nothing else.
    auto drop = [&] {
        for (const fs::path &p : {part, console, steering}) remove_quietly(p);
    };
    auto fail = [&](const std::string &why) {
        drop();
        std::fprintf(stderr, "campaign: run %s not recorded: %s (its standard error: %s)\n", id.c_str(), why.c_str(),
                     err.c_str());
        return 1;
    };
    if (!end.started) return fail("/bin/sh could not be started");
    // Ended by a signal, the run's summary tells of a run cut short: no result.
    if (end.signal) {
        drop();
        remove_quietly(err);
        return 128 + end.signal;
    }
    // A shell in between reports a signal as 128 plus its number: 139 means signal 11.
    if (end.code >= 128) return fail("navsim ended by signal " + std::to_string(end.code - 128));
    std::optional<json> summary = read_json(part);
    // A non-zero exit code alone is no failure: with a summary the run is recorded.
    if (!summary) return fail("navsim wrote no summary (exit code " + std::to_string(end.code) + ")");
    const std::string console_bytes = slurp(console);
    const SteeringDigest sd = steering_digest(slurp(steering));
    (*summary)["job"] = {{"id", id},
                         {"line", line},
                         {"max_rss_kb", end.usage.ru_maxrss},
                         {"cpu_s", seconds(end.usage.ru_utime) + seconds(end.usage.ru_stime)},
                         {"console", {{"bytes", console_bytes.size()}, {"digest", content_key(console_bytes)}}},
                         {"steering", {{"bursts", sd.bursts}, {"digest", sd.digest}}}};
    // Written under another name first, so that a write cut short can't stand as the record.
    const fs::path tmp = dir / (id + ".json.part");
    {
        std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
        o << summary->dump(1) << "\n";
        if (!o.flush()) {
            remove_quietly(tmp);
            return fail("cannot write " + tmp.string());
        }
    }
    fs::rename(tmp, record, ec);
    if (ec) return fail("cannot write " + record.string() + ": " + ec.message());
    // From here on the record stands, and the working files can go.
    remove_quietly(part);
    if (!limits.keep_outputs) {
        for (const fs::path &p : {console, steering, err}) remove_quietly(p);
    }
    return 0;
}

}  // namespace campaign
