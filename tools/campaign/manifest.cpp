/*
 * Turns a plan into jobs.tsv and campaign.json in the campaign's folder, and reads campaign.json
 * back into a Manifest. write_manifest compares the jobs table with the one on disk before it
 * writes either file, and read_manifest expects the keys that write_manifest puts down, so the two
 * must change together.
 */
#include "manifest.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>


namespace campaign {

namespace fs = std::filesystem;
using nlohmann::json;

std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    // For an empty or unopened file this inserts nothing and sets a fail state on s, but str()
    // still gives an empty string.
    s << in.rdbuf();
    return s.str();
}

// Written whole or not at all: a reader never sees half a file.
void write_file(const fs::path &p, const std::string &text)
{
    // In the same folder as the target, so that the rename stays on one filesystem and replaces
    // the old file in one step.
    const fs::path part = p.string() + ".part";
    {
        // The block closes the stream before the rename.
        std::ofstream o(part, std::ios::binary | std::ios::trunc);
        o << text;
        if (!o.flush()) throw ManifestError("cannot write " + part.string());
    }
    fs::rename(part, p);
}

namespace {


}  // namespace

std::string jobs_table(const Plan &plan)
{
    std::string out;
    // write_manifest compares this text byte for byte, so a change to its format or order makes
    // existing folders refused.
    for (const Run &r : plan.runs) out += r.id + "\t" + r.line + "\n";
    return out;
}

Manifest manifest_of(const Plan &plan)
{
    Manifest m{plan.name, plan.file, plan.axes, {}, plan.limits};
    for (const Run &r : plan.runs) {
        Manifest::Job j{r.id, r.line, r.pair, {}, r.scenario.arm()};
        // r.at[k] is the index of the run's label on axis k, so labels follow the order of the
        // axes.
        for (std::size_t k = 0; k < plan.axes.size(); ++k) j.labels.push_back(plan.axes[k].labels[r.at[k]]);
        m.jobs.push_back(std::move(j));
    }
    return m;
}

void write_manifest(const fs::path &out, const Plan &plan)
{
    fs::create_directories(runs_dir(out));
    const std::string table = jobs_table(plan);
    const fs::path tsv = out / "jobs.tsv";
    // An equal table passes: the same plan can be written into its folder again.
    if (fs::exists(tsv) && slurp(tsv) != table) {
        throw ManifestError(out.string() + " holds the runs of another jobs table (" + tsv.string() +
                            "): the campaign or its courses changed; give another --out");
    }
    const Manifest m = manifest_of(plan);
    json axes = json::array();
    for (const Axis &a : m.axes) {
        json numbers = json::array();
        // A label without a number keeps its place as null, so numbers stay in step with labels;
        // read_manifest turns null back into nullopt.
        for (const auto &n : a.numbers) numbers.push_back(n ? json(*n) : json(nullptr));
        axes.push_back({{"name", a.name}, {"labels", a.labels}, {"numbers", numbers}});
    }
    json jobs = json::array();
    for (const Manifest::Job &j : m.jobs) {
        json one = {{"id", j.id}, {"labels", j.labels}, {"target", j.arm ? "arm" : "host"}, {"line", j.line}};
        if (!j.pair.empty()) one["pair"] = j.pair;
        jobs.push_back(std::move(one));
    }
    json doc = {{"name", m.name},
                {"file", m.file},
                {"axes", axes},
                {"limits",
                 {{"memory_mb", m.limits.memory_mb},
                  {"keep_outputs", m.limits.keep_outputs},
                  {"runs_per_task", m.limits.runs_per_task}}},
                {"runs", jobs}};
    write_file(out / "campaign.json", doc.dump(1) + "\n");
    if (!fs::exists(tsv)) write_file(tsv, table);
}

Manifest read_manifest(const fs::path &out)
{
    const fs::path p = out / "campaign.json";
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) {
        throw ManifestError(out.string() + " holds no campaign (no campaign.json; campaign run or slurm writes it)");
    }
    try {
        const json doc = json::parse(slurp(p));
        Manifest m;
        m.name = doc.at("name");
        m.file = doc.at("file");
        for (const json &a : doc.at("axes")) {
            Axis axis{a.at("name"), a.at("labels"), {}};
            for (const json &n : a.at("numbers")) axis.numbers.push_back(n.is_null() ? std::nullopt : std::optional<double>(n));
            m.axes.push_back(std::move(axis));
        }
        const json &l = doc.at("limits");
        m.limits = {l.at("memory_mb"), l.at("keep_outputs"), l.at("runs_per_task")};
        for (const json &j : doc.at("runs")) {
            // Filled by position, in the order of Job's members; a missing "pair" reads as empty.
            m.jobs.push_back({j.at("id"), j.at("line"), j.value("pair", ""), j.at("labels"), j.at("target") == "arm"});
        }
        return m;
    } catch (const json::exception &e) {
        throw ManifestError(p.string() + ": " + e.what());
    }
}

}  // namespace campaign
