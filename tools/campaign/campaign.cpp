// campaign: thousands of navsim runs from one campaign file, on existing
// engines (GNU parallel on this machine, Slurm job arrays past it), merged
// into one table and one report. See --help and docs/campaigns.md.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "cache.h"
#include "child.h"
#include "manifest.h"
#include "merge.h"
#include "plan.h"
#include "scenario_line.h"
#include "step.h"

namespace {

namespace fs = std::filesystem;
using namespace campaign;

// Slurm refuses larger arrays by default (MaxArraySize 1001).
constexpr std::uint64_t kMaxArrayTasks = 1000;

// The path goes into the commands that GNU parallel and the Slurm script start, so that they
// launch this same binary. If the link cannot be read, the bare name is left to be looked up.
fs::path self_path()
{
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path("campaign") : p;
}

// hardware_concurrency may return 0 when the count is unknown; 2 is used then, so no job count is
// ever 0.
int cores()
{
    const unsigned n = std::thread::hardware_concurrency();
    return n ? static_cast<int>(n) : 2;
}

// What expand, run and slurm share: the campaign file and where its
// courses' firmware goes.
struct PlanOptions {
    std::string file;
    std::string cache = VNX_SOURCE_DIR "/build/campaign-cache";
    // With the fallback of self_path, the parent path is empty and this becomes plain "navsim".
    std::string navsim = (self_path().parent_path() / "navsim").string();
    bool both_targets = false;
    // At most 8: a machine with 4 cores gets 4, one with 64 gets 8.
    int build_jobs = std::min(8, cores());

    // The options are bound to this object's members by reference, so it must stay in place until
    // the command line is parsed; main keeps one for each subcommand that reads a campaign file.
    void add_to(CLI::App &app)
    {
        app.add_option("FILE", file, "the campaign file (TOML)")->required();
        app.add_flag("--both-targets", both_targets,
                     "run every scenario on the host build and on the image; the merge lists any pair whose console "
                     "bytes or steering values differ");
        app.add_option("--cache", cache, "where each course's navsim and image are built (default: build/campaign-cache)");
        app.add_option("--navsim", navsim, "the navsim of the built-in course (default: the one beside campaign)");
        app.add_option("--build-jobs", build_jobs, "parallel compile jobs when a course's firmware is built (default: up to 8)")
            ->check(CLI::Range(1, 256));
    }
    // Reads the parsed values, so it is called only after parsing.
    CourseCache cache_of() const { return CourseCache(cache, VNX_SOURCE_DIR, build_jobs); }
    // The cache is passed to read_plan by address; each caller keeps it in a local declared before
    // the plan, so it outlives the plan. Notes go to standard error, which leaves expand's
    // standard output to the table.
    Plan plan(const CourseCache &c) const
    {
        Plan p = read_plan(file, {navsim, &c, both_targets});
        for (const std::string &n : p.notes) std::fprintf(stderr, "campaign: note: %s\n", n.c_str());
        return p;
    }
};

// Builds what the runs' courses lack, before any run starts.
void build_courses(const Plan &plan, const CourseCache &cache)
{
    std::vector<CourseCache::Need> needs;
    // The image is asked for only where the plan marks the course for it. With no courses, build()
    // returns before it takes the lock or starts cmake.
    for (const Plan::CourseUse &u : plan.courses()) needs.push_back({u.course, u.arm});
    cache.build(needs);
}

// Counts the plan's runs whose record file exists. Records in the folder that belong to no run of
// this plan are not counted, and with the error code a missing folder counts as zero instead of
// throwing.
std::size_t recorded(const fs::path &out, const Plan &plan)
{
    std::size_t n = 0;
    std::error_code ec;
    for (const Run &r : plan.runs) n += fs::is_regular_file(record_path(out, r.id), ec);
    return n;
}

// Builds and runs nothing: it reads the plan, warns on standard error about firmware not yet
// built, and prints the table on standard output, where it can be redirected whole.
int expand(const PlanOptions &o)
{
    const CourseCache cache = o.cache_of();
    const Plan plan = o.plan(cache);
    for (const Plan::CourseUse &u : plan.courses()) {
        if (!fs::exists(u.course.navsim) || (u.arm && !fs::exists(u.course.image))) {
            std::fprintf(stderr, "campaign: the firmware of %s is not built yet (campaign run or slurm builds it in %s)\n",
                         u.course.shown.c_str(), u.course.copy.parent_path().c_str());
        }
    }
    std::fputs(jobs_table(plan).c_str(), stdout);
    return 0;
}

// Builds the courses, writes the manifest, then hands jobs.tsv to GNU parallel, which starts this
// program's job subcommand for each line. Records are counted before and after, so the closing
// message rests on the files in the folder and not on parallel's exit code.
int run(const PlanOptions &o, const fs::path &out, int jobs)
{
    const CourseCache cache = o.cache_of();
    const Plan plan = o.plan(cache);
    // Comes before any run, so that no job starts without its course's firmware.
    build_courses(plan, cache);
    write_manifest(out, plan);
    const std::size_t done = recorded(out, plan);
    std::fprintf(stderr, "campaign: %zu runs in %s, %zu recorded before; GNU parallel runs the rest, %d at a time\n",
                 plan.runs.size(), out.c_str(), done, jobs);
    // Everything up to the path of this program is for parallel; what follows it is the job
    // command. The tab splits a line into {1}, the id, and {2}, the navsim command, and -q keeps
    // {2} one argument although it holds blanks and quotes.
    std::vector<std::string> argv = {"parallel", "--joblog", (out / "joblog").string(),
                                     // Killed runs are not in the log and failed ones are run again, both
                                     // when the same command is given again.
                                     "--resume-failed", "--retries", "2", "-j", std::to_string(jobs),
                                     "--colsep", "\\t", "-q", self_path().string(), "job", "--memory-mb",
                                     std::to_string(plan.limits.memory_mb)};
    // The bar draws on a terminal; to a file it would be a line per update.
    if (::isatty(2)) argv.insert(argv.begin() + 1, "--bar");
    // Added after "job", so it is read by the job subcommand and not by parallel.
    if (plan.limits.keep_outputs) argv.push_back("--keep-outputs");
    // The words after the options fill OUT, ID and LINE of the job subcommand in that order;
    // "::::" then names the file the lines come from.
    for (std::string a : {fs::absolute(out).string(), std::string("{1}"), std::string("{2}"), std::string("::::"),
                          (out / "jobs.tsv").string()}) {
        // The elements of an initializer list are const, so the loop takes a copy of each and
        // moves that.
        argv.push_back(std::move(a));
    }
    const ChildEnd end = run_child({.argv = argv});
    if (!end.started) {
        std::fprintf(stderr, "campaign: GNU parallel could not be started: install Debian's parallel\n");
        return 1;
    }
    const std::size_t now = recorded(out, plan);
    std::fprintf(stderr, "campaign: %zu of %zu runs recorded in %s%s; merge them with: campaign merge %s\n", now,
                 plan.runs.size(), out.c_str(),
                 now < plan.runs.size() ? " (the same command runs the missing ones)" : "", out.c_str());
    // The shell's convention for a process ended by a signal: an interrupt, signal 2, gives 130.
    if (end.signal) return 128 + end.signal;
    return end.code;
}

// Zero or an empty string means the option was not given: the campaign file's runs per task then
// apply, and the partition and time directives are left out.
struct SlurmOptions {
    std::uint64_t per_task = 0;
    std::string partition, time;
};

// Prepares the folder and writes the array script but submits nothing; the sbatch command to do so
// is printed. The courses are built here, before the script exists, so the tasks need only run
// them.
int slurm(const PlanOptions &o, const fs::path &out, const SlurmOptions &so)
{
    const CourseCache cache = o.cache_of();
    const Plan plan = o.plan(cache);
    build_courses(plan, cache);
    write_manifest(out, plan);
    const std::uint64_t n = plan.runs.size();
    // The command line goes before the campaign file, and 1 stands in when neither sets a number,
    // which also keeps the divisions below from dividing by zero.
    std::uint64_t k = so.per_task ? so.per_task : plan.limits.runs_per_task;
    if (!k) k = 1;
    // Both divisions round up. With 2500 runs at 1 per task, 2500 tasks are too many, so need is
    // (2500 + 999) / 1000 = 3, which makes 834 tasks.
    if ((n + k - 1) / k > kMaxArrayTasks) {
        const std::uint64_t need = (n + kMaxArrayTasks - 1) / kMaxArrayTasks;
        // Said only when a number was asked for and is overruled; the default of 1 is raised
        // without a word.
        if (so.per_task || plan.limits.runs_per_task) {
            std::fprintf(stderr, "campaign: %llu runs per task would make more than %llu array tasks; %llu per task instead\n",
                         static_cast<unsigned long long>(k), static_cast<unsigned long long>(kMaxArrayTasks),
                         static_cast<unsigned long long>(need));
        }
        k = need;
    }
    const std::uint64_t tasks = (n + k - 1) / k;
    // Slurm does not create the folder named in --output, so it has to be there before a task
    // starts.
    fs::create_directories(out / "slurm");
    // Quoted because the path becomes part of a shell assignment in the script, where a blank
    // would split it.
    const std::string q_out = harness::shell_word(fs::absolute(out).string());
    // sbatch reads a directive up to its first blank.
    std::string job_name = "campaign-" + plan.name.substr(0, 40);
    // A name such as "night run/2" becomes "campaign-night-run-2". The cast is needed because
    // isalnum is undefined for negative values.
    for (char &c : job_name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') c = '-';
    }
    // The directives must stand before the first command, since sbatch stops looking for them
    // there; that is why partition and time are added before "set -u". The array counts from 0, so
    // its last index is tasks - 1.
    std::string s = "#!/bin/bash\n"
                    "# The runs of " + plan.file + ", " + std::to_string(k) + " per array task: submit with\n"
                    "#     sbatch " + (fs::absolute(out) / "campaign.sbatch").string() + "\n"
                    "# and merge with campaign merge once the array is done. A task runs only the runs not yet\n"
                    "# recorded in its folder, so submitting again runs what is missing.\n"
                    "#SBATCH --job-name=" + job_name + "\n"
                    "#SBATCH --array=0-" + std::to_string(tasks - 1) + "\n"
                    "#SBATCH --ntasks=1\n#SBATCH --cpus-per-task=1\n"
                    "#SBATCH --output=" + (fs::absolute(out) / "slurm" / "%A_%a.out").string() + "\n";
    if (!so.partition.empty()) s += "#SBATCH --partition=" + so.partition + "\n";
    if (!so.time.empty()) s += "#SBATCH --time=" + so.time + "\n";
    s += "set -u\n"
         "out=" + q_out + "\n"
         "step=" + harness::shell_word(self_path().string()) + "\n"
         "per=" + std::to_string(k) + "\n"
         "first=$(( SLURM_ARRAY_TASK_ID * per + 1 ))\n"
         "last=$(( first + per - 1 ))\n"
         "failed=0\n"
         "while IFS=$'\\t' read -r id line; do\n"
         "    \"$step\" job --memory-mb " + std::to_string(plan.limits.memory_mb) +
         (plan.limits.keep_outputs ? " --keep-outputs" : "") + " \"$out\" \"$id\" \"$line\" || failed=$(( failed + 1 ))\n"
         "done < <(sed -n \"${first},${last}p\" \"$out/jobs.tsv\")\n"
         "# A failed task is one with a run that could not be recorded.\n"
         "[ \"$failed\" -eq 0 ]\n";
    const fs::path script = out / "campaign.sbatch";
    {
        std::ofstream f(script, std::ios::trunc);
        f << s;
        // Flushing first brings out a write error still hidden in the buffer, such as a full disk.
        // The block closes the file before its permissions are changed.
        if (!f.flush()) throw ManifestError("cannot write " + script.string());
    }
    // Adds the execute bits and leaves the others as they are.
    fs::permissions(script, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    std::fprintf(stderr, "campaign: %llu runs, %llu per array task (%llu tasks), %zu recorded before\n",
                 static_cast<unsigned long long>(n), static_cast<unsigned long long>(k),
                 static_cast<unsigned long long>(tasks), recorded(out, plan));
    // The only line on standard output, so the command can be captured apart from the messages.
    std::printf("sbatch %s\n", fs::absolute(script).c_str());
    return 0;
}

// Works from the manifest in the folder and not from the campaign file, so it takes none of the
// plan's options.
int merge_cmd(const fs::path &out, std::size_t tracks)
{
    const Manifest man = read_manifest(out);
    const Merged m = merge(out, man, {tracks});
    const Group &g = m.all;
    std::printf("campaign %s: %zu runs, %zu recorded, %zu arrived, %zu of %zu checks failed, %llu wrong positions, "
                "%llu restarts\n",
                man.name.c_str(), g.runs, g.recorded, g.arrived, g.failed_checks, g.checked,
                static_cast<unsigned long long>(g.wrong_positions), static_cast<unsigned long long>(g.restarts));
    // Without compared pairs nothing is printed about them, so a campaign on one target is not
    // reported as "0 differ".
    if (m.pairs_compared) {
        std::printf("host against image: %zu pairs, %zu differ\n", m.pairs_compared, m.mismatches.size());
        for (const Mismatch &x : m.mismatches) {
            // Both command lines are printed, so each side of a differing pair can be run again by
            // hand.
            std::printf("  %s and %s differ in %s:\n    %s\n    %s\n", x.host->job->id.c_str(), x.arm->job->id.c_str(),
                        x.what.c_str(), x.host->job->line.c_str(), x.arm->job->line.c_str());
        }
    }
    for (const std::string &n : m.notes) std::printf("note: %s\n", n.c_str());
    std::printf("tables: %s/runs.csv, runs.jsonl, summary.csv, summary.md; report: %s/report.html\n", out.c_str(),
                out.c_str());
    // Not every run recorded, or a pair that differs: the merge says so by its code.
    return g.recorded < g.runs || !m.mismatches.empty() ? 1 : 0;
}

}  // namespace

// Declares the subcommands, parses, then calls the one that was given. The variables bound to
// options live here, so they are still there when parsing fills them and when the command reads
// them.
int main(int argc, char **argv)
{
    CLI::App app{"Runs a campaign: every combination of a campaign file's axes as one navsim run, on GNU parallel or a "
                 "Slurm array, merged into one table and one report.",
                 "campaign"};
    // Exactly one subcommand is required, so a bare call is a parse error and ends with code 2.
    app.require_subcommand(1);
    app.footer("Exit codes: 0 done; 1 a file could not be read or written, a build failed, runs are missing (merge) "
               "or a host and image pair differs (merge); run: GNU parallel's own, the number of runs not recorded; "
               "2 the command line is wrong.");

    PlanOptions expand_o, run_o, slurm_o;
    CLI::App *expand_c = app.add_subcommand("expand", "print the jobs table: one line per run, its id, a tab and the "
                                                      "navsim command that replays it");
    expand_o.add_to(*expand_c);

    std::string run_out;
    int run_jobs = cores();
    CLI::App *run_c = app.add_subcommand("run", "run the campaign here with GNU parallel: a progress bar, a job log, "
                                                "and the same command again runs only what is missing");
    run_o.add_to(*run_c);
    run_c->add_option("--out", run_out, "the campaign's folder: its jobs table, records and report")->required();
    run_c->add_option("-j,--jobs", run_jobs, "runs at once (default: every core)")->check(CLI::Range(1, 4096));

    std::string slurm_out;
    SlurmOptions so;
    CLI::App *slurm_c = app.add_subcommand("slurm", "write the Slurm array script (sbatch --array) that runs the "
                                                    "campaign on a cluster, into a folder every node sees");
    slurm_o.add_to(*slurm_c);
    slurm_c->add_option("--out", slurm_out, "the campaign's folder, shared by the nodes")->required();
    // The range starts at 1, so a per_task of 0 can only mean that the option was not given, which
    // is how slurm() reads it.
    slurm_c->add_option("--per-task", so.per_task, "runs per array task (default: the file's runs-per-task, or 1, "
                                                   "raised to keep within 1000 tasks)")
        ->check(CLI::Range(1, 1000000));
    slurm_c->add_option("--partition", so.partition, "the partition to run in");
    slurm_c->add_option("--time", so.time, "each array task's time limit, as sbatch --time takes it");

    std::string job_out, job_id, job_line;
    RunLimits limits;
    // Both run() and the script written by slurm() spell out this command line. A change to the
    // names or the order of its arguments has to be made in those two places as well, and scripts
    // already written keep the old form.
    CLI::App *job_c = app.add_subcommand("job", "one run of a jobs table, as the engines start it: navsim with the "
                                                "campaign's outputs, and its record in OUT/runs/ID.json");
    job_c->add_option("OUT", job_out, "the campaign's folder")->required();
    job_c->add_option("ID", job_id, "the run's id")->required();
    job_c->add_option("LINE", job_line, "the run's navsim command")->required();
    // The upper bound, 1 << 20 MiB, is 1 TiB.
    job_c->add_option("--memory-mb", limits.memory_mb, "its address space, in MiB (default 2048)")->check(CLI::Range(64, 1 << 20));
    job_c->add_flag("--keep-outputs", limits.keep_outputs, "keep its console, steering and standard error");

    std::string merge_out;
    std::size_t tracks = 4;
    CLI::App *merge_c = app.add_subcommand("merge", "merge a campaign's records: runs.csv, runs.jsonl, summary.csv, "
                                                    "summary.md, mismatches.csv and report.html in its folder");
    merge_c->add_option("OUT", merge_out, "the campaign's folder")->required();
    merge_c->add_option("--tracks", tracks, "the worst runs replayed to draw their tracks (default 4; 0: none)");

    try {
        // Parsing has its own try block so that a wrong command line gives 2, while errors from
        // the commands below give 1.
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // Help is 0; anything wrong with the command line is 2, whatever CLI11 numbers it.
        return app.exit(e) == 0 ? 0 : 2;
    }
    try {
        // An App converts to true when its subcommand was on the command line.
        if (*expand_c) return expand(expand_o);
        if (*run_c) return run(run_o, run_out, run_jobs);
        if (*slurm_c) return slurm(slurm_o, slurm_out, so);
        // The result becomes the exit code by which parallel and the array script tell a failed
        // run, so it must stay non-zero for one that should be tried again.
        if (*job_c) return run_step(job_out, job_id, job_line, limits);
        if (*merge_c) return merge_cmd(merge_out, tracks);
    } catch (const PlanError &e) {
        std::fprintf(stderr, "campaign: %s\n", e.what());
        return 1;
    } catch (const CacheError &e) {
        std::fprintf(stderr, "campaign: %s\n", e.what());
        return 1;
    } catch (const ManifestError &e) {
        std::fprintf(stderr, "campaign: %s\n", e.what());
        return 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "campaign: %s\n", e.what());
        return 1;
    }
    // Not reached after a successful parse, which requires one of the subcommands tested above.
    return 2;
}
