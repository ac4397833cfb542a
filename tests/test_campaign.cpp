// Campaigns: a scenario written as the navsim command line that builds it
// again; a campaign file read into the same runs under the same ids, or
// refused with its line; the per-run step, which records a failed check as
// a result and nothing for a run it could not finish; the merge of a real
// campaign run through GNU parallel, and its host against image pairs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cache.h"
#include "manifest.h"
#include "navsim_run.h"
#include "plan.h"
#include "scenario_file.h"
#include "scenario_line.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kNavsim = NAVSIM_PATH;
const std::string kCampaign = CAMPAIGN_PATH;
const fs::path kSource = VNX_SOURCE_DIR;

NavsimResult run_campaign(const std::string &args) { return run_command(kCampaign + " " + args); }

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

fs::path write(const fs::path &p, const std::string &text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p;
}

// ---- The scenario as a command line -----------------------------------------

// A scenario navsim printed, read back, written as a command line, and that
// line printed again: the same file. Together the cases set every setting
// and every fault of the tables.
TEST(ScenarioLine, EveryKindOfSettingAndFaultReadsBackTheSame)
{
    const fs::path dir = scratch_dir("scenario_line");
    const std::vector<std::string> cases = {
        "--speed 2.25 --turn-rate 45 --gps-noise 1.5 --compass-noise 2 --seed 7 --max-seconds 600 --soak --seconds 700",
        "--nmea '" + (dir / "a log.nmea").string() + "' --gps-continuous --heading 40 --encoder-hz 31.7 --cycles 5 --quiet",
        "--target arm --strict --exact --part lpc2102 --seconds 10 --inject undef@4.2 --inject dabort@9.7 --inject spurious-irq@3",
        "--gps-rate-error -3.5 --gps-bit-errors 1e-05 --gps-garbage --gps-dropout 10:5 --gps-dropout 40:2.5 "
        "--gps-glitch 30,90@12:8 --gps-glitch 12.5@50:1 --encoder-noise --verify",
        "--compass-stuck 90 --course-file " + (kSource / "examples/courses/park_loop.gpx").string(),
        "--no-compass --gps-silent --seconds 20 --console " + (dir / "c.txt").string() + " --steering " +
            (dir / "s.csv").string() + " --vcd " + (dir / "t.vcd").string() + " --track " + (dir / "t.svg").string() +
            " --gpx " + (dir / "t.gpx").string() + " --summary-json " + (dir / "s.json").string(),
        "--type 'hello, rover@2.5' --type \"it's \\$HOME \\\"quoted\\\" *@7\" --seconds 12",
        "--image " + (dir / "x.elf").string() + " --seconds 5",
    };
    std::set<std::string> keys;
    for (const std::string &args : cases) {
        SCOPED_TRACE(args);
        NavsimResult a = run_navsim(args + " --print-scenario");
        ASSERT_EQ(a.exit_code, 0) << a.err;
        const fs::path file = write(dir / "a.toml", a.out);
        harness::Scenario s;
        harness::Given given;
        harness::read_scenario_file(file.string(), s, given);
        keys.insert(given.begin(), given.end());
        std::vector<std::string> words = {kNavsim};
        for (const std::string &w : harness::scenario_arguments(s)) words.push_back(w);
        NavsimResult b = run_command(harness::shell_line(words) + " --print-scenario");
        ASSERT_EQ(b.exit_code, 0) << b.err << harness::shell_line(words);
        EXPECT_EQ(a.out, b.out) << harness::shell_line(words);
    }
    for (const harness::SettingRow &r : harness::setting_table()) {
        // "course" is the default source; a target is given with "arm".
        if (r.key == "course") continue;
        EXPECT_TRUE(keys.count(std::string(r.key))) << "no case sets " << r.key;
    }
    for (const harness::FaultRow &r : harness::fault_table()) {
        EXPECT_TRUE(keys.count(std::string(r.name))) << "no case has " << r.name;
    }
    fs::remove_all(dir);
}

TEST(ScenarioLine, ShellWordsComeBackWhole)
{
    const std::vector<std::string> words = {"plain", "two words", "it's", "$HOME", "a\"b", "*", "", "back\\slash",
                                            "semi;colon", "@5:2,3", "'", "tab\there"};
    NavsimResult r = run_command("printf '%s\\n' " + harness::shell_line(words));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(lines_of(r.out), words);
}

// The line written for a scenario is its replay: the same bytes.
TEST(ScenarioLine, TheLineReplaysTheRun)
{
    const fs::path dir = scratch_dir("scenario_replay");
    const std::string args = "--seconds 40 --gps-bit-errors 0.001 --gps-noise 2 --seed 3 --gps-dropout 10:5";
    NavsimResult printed = run_navsim(args + " --print-scenario");
    ASSERT_EQ(printed.exit_code, 0);
    harness::Scenario s;
    harness::Given given;
    harness::read_scenario_file(write(dir / "s.toml", printed.out).string(), s, given);
    std::vector<std::string> words = {kNavsim};
    for (const std::string &w : harness::scenario_arguments(s)) words.push_back(w);
    auto outputs = [&](const char *tag) {
        return " --quiet --console " + (dir / (std::string(tag) + ".txt")).string() + " --steering " +
               (dir / (std::string(tag) + ".csv")).string();
    };
    NavsimResult direct = run_navsim(args + outputs("direct"));
    NavsimResult line = run_command(harness::shell_line(words) + outputs("line"));
    EXPECT_EQ(direct.exit_code, line.exit_code);
    EXPECT_FALSE(slurp(dir / "direct.txt").empty());
    EXPECT_TRUE(slurp(dir / "direct.txt") == slurp(dir / "line.txt"));
    EXPECT_EQ(slurp(dir / "direct.csv"), slurp(dir / "line.csv"));
    fs::remove_all(dir);
}

// ---- The campaign file ------------------------------------------------------

class CampaignPlan : public ::testing::Test {
protected:
    void SetUp() override { dir_ = scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name()); }
    void TearDown() override { fs::remove_all(dir_); }
    campaign::Plan plan(const std::string &text, bool both = false)
    {
        const fs::path f = write(dir_ / "c.toml", text);
        return campaign::read_plan(f.string(), {kNavsim, &cache_, both});
    }
    std::string refusal(const std::string &text)
    {
        try {
            plan(text);
        } catch (const campaign::PlanError &e) {
            return e.what();
        }
        return "(read without a word)";
    }
    fs::path dir_;
    campaign::CourseCache cache_{scratch_dir("campaign_cache"), kSource, 1};
};

const char kSweep[] = R"(
name = "sweep"
[scenario]
seconds = 60
[sweep]
seed = { from = 1, to = 3 }
gps-noise = [0, 2.5]
speed = [1.5, 2]
[[mix]]
name = "clean"
[[mix]]
name = "bit errors"
[[mix.fault]]
name = "gps-bit-errors"
rate = [1e-5, 1e-4]
)";

TEST_F(CampaignPlan, SameFileGivesTheSameRunsUnderTheSameIds)
{
    const campaign::Plan a = plan(kSweep), b = plan(kSweep);
    ASSERT_EQ(a.runs.size(), 3u * 2 * 2 * 3);
    ASSERT_EQ(b.runs.size(), a.runs.size());
    std::set<std::string> ids;
    for (std::size_t i = 0; i < a.runs.size(); ++i) {
        EXPECT_EQ(a.runs[i].id, b.runs[i].id);
        EXPECT_EQ(a.runs[i].line, b.runs[i].line);
        ids.insert(a.runs[i].id);
    }
    EXPECT_EQ(ids.size(), a.runs.size());
    // Mixes outermost, the settings by name, the seed innermost.
    std::vector<std::string> names;
    for (const campaign::Axis &x : a.axes) names.push_back(x.name);
    EXPECT_EQ(names, (std::vector<std::string>{"mix", "gps-noise", "speed", "seed"}));
    EXPECT_EQ(a.axes[0].labels, (std::vector<std::string>{"clean", "bit errors rate=1e-05", "bit errors rate=0.0001"}));
    const harness::Scenario &first = a.runs.front().scenario, &last = a.runs.back().scenario;
    EXPECT_EQ(a.runs.front().id, "r0001");
    EXPECT_TRUE(first.faults.empty());
    EXPECT_EQ(first.seed, 1u);
    EXPECT_EQ(first.speed, 1.5);
    EXPECT_TRUE(first.verify) << "a campaign judges every run";
    EXPECT_EQ(a.runs.back().id, "r0036");
    ASSERT_EQ(last.faults.size(), 1u);
    EXPECT_EQ(last.faults[0].values[0], 1e-4);
    EXPECT_EQ(last.seed, 3u);
    EXPECT_EQ(last.gps_noise, 2.5);
    EXPECT_EQ(last.speed, 2);
    EXPECT_EQ(*last.seconds, 60);
    EXPECT_EQ(a.runs.back().line,
              kNavsim + " --speed 2 --gps-noise 2.5 --seed 3 --seconds 60 --verify --gps-bit-errors 0.0001");

    // The command prints the same table, run after run.
    const fs::path f = write(dir_ / "c.toml", kSweep);
    NavsimResult e1 = run_campaign("expand " + f.string()), e2 = run_campaign("expand " + f.string());
    ASSERT_EQ(e1.exit_code, 0) << e1.err;
    EXPECT_EQ(e1.out, e2.out);
    EXPECT_EQ(e1.out, campaign::jobs_table(a));
}

TEST_F(CampaignPlan, RefusesWhatCannotRunNamingTheLineOrTheRun)
{
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        // A typing slip in a key is not a campaign of defaults.
        {"sweeps = 1", {"c.toml:1: sweeps: is no key of a campaign"}},
        {"[sweep]\nspeeed = [1]", {"c.toml:2: sweep.speeed: is no setting of a scenario"}},
        {"[sweep]\nspeed = [1, 200]", {"c.toml:2: speed: needs a number above 0, up to 100 m/s, not 200"}},
        {"[sweep]\nseed = { from = 5, to = 1 }", {"c.toml:2: sweep.seed: a range needs from <= to"}},
        {"[sweep]\ngps-noise = [1, 1]", {"sweep.gps-noise: gives 1 twice"}},
        // The step writes each run's outputs.
        {"[scenario]\nconsole = \"x.txt\"", {"console: each run's outputs are the campaign's"}},
        {"[[mix]]\nname = \"x\"\n[[mix.fault]]\nname = \"gps-bit-error\"", {"c.toml:1: mix \"x\"", "is none of"}},
        {"[[mix]]\nname = \"x\"\n[[mix.fault]]\nname = \"gps-bit-errors\"\nrate = [0.1, 2]",
         {"mix \"x\"", "gps-bit-errors.rate: needs a number from 0 to 1"}},
        {"[[mix]]\nname = \"x\"\n[[mix]]\nname = \"x\"", {"mix: \"x\" is given twice"}},
        // A combination that cannot run is named by its run.
        {"[[mix]]\nname = \"exceptions\"\n[[mix.fault]]\nname = \"inject\"\nkind = \"undef\"\nat = 5",
         {"run r0001 (mix exceptions): inject needs target arm"}},
        {"[sweep]\ncourse-file = [\"nowhere.gpx\"]", {"c.toml:2: sweep.course-file: nowhere.gpx: no such course file"}},
        {"[sweep\nseed = [1]", {"c.toml:1: "}},
    };
    for (const auto &[text, words] : cases) {
        SCOPED_TRACE(text);
        const std::string why = refusal(text);
        for (const std::string &w : words) EXPECT_NE(why.find(w), std::string::npos) << why;
    }
}

TEST_F(CampaignPlan, BothTargetsPairEachScenarioWithItsImageRun)
{
    const campaign::Plan p = plan("[sweep]\nseed = [1, 2]\ntarget = [\"host\"]", true);
    ASSERT_EQ(p.runs.size(), 4u);
    EXPECT_EQ(p.axes.front().name, "target");
    EXPECT_FALSE(p.runs[0].scenario.arm());
    EXPECT_TRUE(p.runs[2].scenario.arm());
    EXPECT_EQ(p.runs[0].pair, "r0003");
    EXPECT_EQ(p.runs[3].pair, "r0002");
    EXPECT_NE(p.runs[3].line.find("--seed 2 --verify --target arm"), std::string::npos) << p.runs[3].line;
}

// A course's runs name the cache's copy of the file and the firmware built
// from it; the same contents elsewhere are the same entry.
TEST_F(CampaignPlan, EachCourseRunsOnTheFirmwareOfItsContents)
{
    const fs::path park = kSource / "examples/courses/park_loop.gpx";
    fs::copy_file(park, dir_ / "same.gpx");
    const campaign::Plan p = plan("[sweep]\ntarget = [\"host\", \"arm\"]\ncourse-file = [\"\", \"" + park.string() +
                                  "\", \"same.gpx\"]");
    ASSERT_EQ(p.runs.size(), 6u);
    const std::string key = campaign::content_key(slurp(park));
    const fs::path entry = cache_.dir() / key;
    EXPECT_EQ(p.runs[0].line, kNavsim + " --verify");
    EXPECT_EQ(p.runs[1].line, (entry / "host/navsim").string() + " --course-file " + (entry / "course.gpx").string() + " --verify");
    EXPECT_EQ(p.runs[2].line, p.runs[1].line);
    EXPECT_EQ(p.runs[4].line, (entry / "host/navsim").string() + " --course-file " + (entry / "course.gpx").string() +
                                  " --verify --target arm --image " + (entry / "arm/firmware.elf").string());
    ASSERT_EQ(p.courses().size(), 1u);
    EXPECT_TRUE(p.courses()[0].host && p.courses()[0].arm);
}

// ---- The per-run step -------------------------------------------------------

class CampaignStep : public ::testing::Test {
protected:
    void SetUp() override { out_ = scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name()); }
    void TearDown() override { fs::remove_all(out_); }
    NavsimResult step(const std::string &id, const std::string &line)
    {
        return run_campaign("job " + out_.string() + " " + id + " " + harness::shell_word(line));
    }
    std::vector<std::string> files() const
    {
        std::vector<std::string> f;
        for (const auto &e : fs::directory_iterator(campaign::runs_dir(out_))) f.push_back(e.path().filename().string());
        std::sort(f.begin(), f.end());
        return f;
    }
    fs::path out_;
};

// A failed check is a result: recorded, and the step succeeds.
TEST_F(CampaignStep, AFailedCheckIsARecordedResult)
{
    const std::string line = kNavsim + " --target arm --seconds 20 --inject undef@10";
    NavsimResult r = step("r0001", line);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json rec = json::parse(slurp(campaign::record_path(out_, "r0001")));
    EXPECT_EQ(rec["end"]["exit_code"], 1);
    EXPECT_EQ(rec["check"]["passed"], false);
    EXPECT_EQ(rec["check"]["restarts"], 1);
    EXPECT_EQ(rec["job"]["line"], line);
    EXPECT_GT(rec["job"]["console"]["bytes"].get<int>(), 0);
    EXPECT_GT(rec["job"]["max_rss_kb"].get<int>(), 0);
    // Its console, steering and standard error are digested, not kept.
    EXPECT_EQ(files(), std::vector<std::string>{"r0001.json"});
}

TEST_F(CampaignStep, WhatCouldNotBeRecordedIsNotAndARecordIsNotMadeTwice)
{
    NavsimResult r = step("r0002", kNavsim + " --seconds 20 --speeed 3");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("run r0002 not recorded: navsim wrote no summary (exit code 2)"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(campaign::record_path(out_, "r0002")));
    for (const std::string &f : files()) EXPECT_EQ(f.find(".json"), std::string::npos) << f;
    // A run recorded before is not made again: this line would fail.
    write(campaign::record_path(out_, "r0003"), R"({"end": {"reason": "course done", "exit_code": 0}})");
    NavsimResult again = step("r0003", "false");
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(slurp(campaign::record_path(out_, "r0003")), R"({"end": {"reason": "course done", "exit_code": 0}})");
}

// A run ended by a signal tells of a run cut short: it is no result.
TEST_F(CampaignStep, ASignalEndsTheRunWithoutARecord)
{
    const std::string line = kNavsim + " --soak --seconds 1000000";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(kCampaign.c_str(), "campaign", "job", out_.c_str(), "r0004", line.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    EXPECT_FALSE(fs::exists(campaign::record_path(out_, "r0004")));
    EXPECT_FALSE(fs::exists(campaign::runs_dir(out_) / "r0004.part.json"));
}

// ---- A campaign run through GNU parallel, and its merge ------------------------

bool have_parallel() { return run_command("parallel --version").exit_code == 0; }

std::vector<std::vector<std::string>> csv_rows(const fs::path &p)
{
    std::vector<std::vector<std::string>> rows;
    for (const std::string &l : lines_of(slurp(p))) {
        std::vector<std::string> cells;
        std::string cell;
        bool quoted = false;
        for (char c : l) {
            if (c == '"') {
                quoted = !quoted;
            } else if (c == ',' && !quoted) {
                cells.push_back(cell);
                cell.clear();
            } else {
                cell += c;
            }
        }
        cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

TEST(CampaignMerge, TheSmokeCampaignRunsAndMergesEveryRunOnce)
{
    if (!have_parallel()) GTEST_SKIP() << "GNU parallel is not installed (apt-get install parallel)";
    const fs::path out = scratch_dir("campaign_smoke");
    const std::string file = (kSource / "examples/campaigns/smoke.toml").string();
    NavsimResult run = run_campaign("run " + file + " --out " + out.string() + " -j 2");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("12 of 12 runs recorded"), std::string::npos) << run.err;
    NavsimResult merged = run_campaign("merge " + out.string());
    ASSERT_EQ(merged.exit_code, 0) << merged.out << merged.err;
    EXPECT_EQ(merged.out.find("note:"), std::string::npos) << "the replays are the runs recorded: " << merged.out;

    auto rows = csv_rows(out / "runs.csv");
    ASSERT_EQ(rows.size(), 13u);
    std::set<std::string> ids;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        ids.insert(rows[i][0]);
        EXPECT_EQ(rows[i].size(), rows[0].size());
    }
    EXPECT_EQ(ids.size(), 12u);
    EXPECT_EQ(lines_of(slurp(out / "runs.jsonl")).size(), 12u);
    // Each axis' groups hold every run once.
    std::map<std::string, int> per_axis;
    const auto groups = csv_rows(out / "summary.csv");
    for (std::size_t i = 1; i < groups.size(); ++i) per_axis[groups[i][0]] += std::stoi(groups[i][2]);
    EXPECT_EQ(per_axis, (std::map<std::string, int>{{"all", 12}, {"mix", 12}, {"gps-noise", 12}, {"seed", 12}}));
    // The page loads nothing from anywhere: its one address is SVG's namespace.
    const std::string html = slurp(out / "report.html");
    EXPECT_NE(html.find("<svg"), std::string::npos);
    for (const char *never : {"<script", "src=", "href=", "url(", "@import"}) {
        EXPECT_EQ(html.find(never), std::string::npos) << never;
    }
    std::string rest = html;
    for (std::size_t at; (at = rest.find("http://www.w3.org/2000/svg")) != std::string::npos;) rest.erase(at, 26);
    EXPECT_EQ(rest.find("http"), std::string::npos);

    // The same command again has nothing left to run.
    const std::string joblog = slurp(out / "joblog");
    NavsimResult again = run_campaign("run " + file + " --out " + out.string() + " -j 2");
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.err.find("12 recorded before"), std::string::npos) << again.err;
    EXPECT_EQ(slurp(out / "joblog"), joblog);
    // Another campaign's runs never go into this one's folder.
    const fs::path other = write(out / "other.toml", "[sweep]\nseed = [1, 2]\n");
    NavsimResult refused = run_campaign("run " + other.string() + " --out " + out.string());
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("holds the runs of another jobs table"), std::string::npos) << refused.err;
    fs::remove_all(out);
}

TEST(CampaignMerge, ListsHostAndImagePairsThatDifferAndRunsNotRecorded)
{
    if (!have_parallel()) GTEST_SKIP() << "GNU parallel is not installed (apt-get install parallel)";
    const fs::path out = scratch_dir("campaign_pairs");
    const fs::path file = write(out / "pairs.toml", "[scenario]\nseconds = 12\ngps-noise = 2\n[sweep]\nseed = [1, 2]\n");
    NavsimResult run = run_campaign("run " + file.string() + " --both-targets --out " + (out / "o").string() + " -j 4");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    NavsimResult same = run_campaign("merge --tracks 0 " + (out / "o").string());
    EXPECT_EQ(same.exit_code, 0) << same.out;
    EXPECT_NE(same.out.find("host against image: 2 pairs, 0 differ"), std::string::npos) << same.out;

    // An image run whose console came out otherwise.
    const fs::path arm = campaign::record_path(out / "o", "r0004");
    json rec = json::parse(slurp(arm));
    rec["job"]["console"]["digest"] = "0000000000000000";
    std::ofstream(arm) << rec.dump();
    fs::remove(campaign::record_path(out / "o", "r0001"));
    NavsimResult differ = run_campaign("merge --tracks 0 " + (out / "o").string());
    EXPECT_EQ(differ.exit_code, 1);
    EXPECT_NE(differ.out.find("host against image: 1 pairs, 1 differ"), std::string::npos) << differ.out;
    const std::string lines = slurp(out / "o/jobs.tsv");
    auto mismatches = csv_rows(out / "o/mismatches.csv");
    ASSERT_EQ(mismatches.size(), 2u);
    EXPECT_EQ(mismatches[1][0], "r0002");
    EXPECT_EQ(mismatches[1][1], "r0004");
    EXPECT_EQ(mismatches[1][2], "console");
    EXPECT_NE(lines.find("r0002\t" + mismatches[1][3] + "\n"), std::string::npos);
    EXPECT_NE(lines.find("r0004\t" + mismatches[1][4] + "\n"), std::string::npos);
    const std::string md = slurp(out / "o/summary.md");
    EXPECT_NE(md.find("## Not recorded\n\n- r0001: `"), std::string::npos) << md;
    fs::remove_all(out);
}

// ---- The course axis: each course's firmware built once ---------------------------

TEST(CampaignCourses, EachCourseIsBuiltOnceIntoTheCacheAndRunsItsOwnTable)
{
    if (!have_parallel()) GTEST_SKIP() << "GNU parallel is not installed (apt-get install parallel)";
    const fs::path out = scratch_dir("campaign_courses");
    const fs::path course = kSource / "examples/courses/harbour.waypoints";
    const fs::path file = write(out / "courses.toml", "[scenario]\nseconds = 40\n[sweep]\ntarget = [\"host\", \"arm\"]\n"
                                                      "course-file = [\"" + course.string() + "\"]\n");
    // The tests' own cache: the first build of this tree pays for the rest.
    const std::string cache = " --build-jobs 4 --cache " + std::string(VNX_BUILD_DIR) + "/campaign-cache-tests";
    NavsimResult first = run_campaign("run " + file.string() + cache + " --out " + (out / "a").string() + " -j 2");
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const std::string key = campaign::content_key(slurp(course));
    EXPECT_NE(first.err.find("the firmware of 1 course(s)"), std::string::npos) << first.err;
    EXPECT_NE(first.err.find(key), std::string::npos) << first.err;
    NavsimResult second = run_campaign("run " + file.string() + cache + " --out " + (out / "b").string() + " -j 2");
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_NE(second.err.find("the courses' firmware is up to date"), std::string::npos) << second.err;
    for (const char *id : {"r0001", "r0002"}) {
        const json rec = json::parse(slurp(campaign::record_path(out / "b", id)));
        EXPECT_EQ(rec["end"]["exit_code"], 0) << rec.dump();
        EXPECT_EQ(rec["course"]["waypoints"].size(), 6u) << "the harbour course, not the built-in one";
    }
    fs::remove_all(out);
}

}  // namespace
