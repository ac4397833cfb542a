// Time jumps over waiting only where nothing can happen: a run with the
// jumps and the same run made pass by pass and instruction by instruction
// (--exact) give the same console bytes, the same steering bursts at the
// same times, the same logic trace and the same count of work done
// (register accesses; on the emulator, instructions as well).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "navsim_run.h"

namespace {

namespace fs = std::filesystem;

const fs::path kLogs = NMEA_LOG_DIR;

struct Scenario {
    const char *name;
    std::string args;
    const char *log = nullptr;  // a receiver log the scenario replays, if any
    bool trace = false;         // compare the logic trace too
};

struct Outputs {
    std::string console, steering, trace, counts;
    int exit_code;
};

// The line of work done, which ends every run's report.
std::string counts_line(const std::string &err)
{
    auto at = err.rfind("\nnavsim: ");
    return at == std::string::npos ? std::string() : err.substr(at + 1);
}

Outputs run(const Scenario &s, const fs::path &dir, bool exact)
{
    const fs::path console = dir / "console", steering = dir / "steering.csv", trace = dir / "trace.vcd";
    std::string args = s.args + " --quiet --console " + console.string() + " --steering " + steering.string();
    if (s.log) args += " --nmea '" + (kLogs / s.log).string() + "'";
    if (s.trace) args += " --vcd " + trace.string();
    if (exact) args += " --exact";
    NavsimResult r = run_navsim(args);
    Outputs o{slurp(console), slurp(steering), s.trace ? slurp(trace) : "", counts_line(r.err), r.exit_code};
    EXPECT_NE(o.counts.find("register accesses"), std::string::npos) << r.err;
    return o;
}

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.args; }

class WarpAgainstExact : public ::testing::TestWithParam<Scenario> {};

TEST_P(WarpAgainstExact, SameBytesTimesAndWork)
{
    const Scenario &s = GetParam();
    if (s.log && !fs::exists(kLogs / s.log)) GTEST_SKIP() << "receiver logs not found in " << kLogs;
    const fs::path dir = scratch_dir(std::string("warp_") + s.name);
    Outputs warp = run(s, dir, false), exact = run(s, dir, true);
    fs::remove_all(dir);
    EXPECT_EQ(warp.exit_code, exact.exit_code);
    EXPECT_FALSE(exact.console.empty());
    EXPECT_TRUE(warp.console == exact.console) << "console bytes differ: " << warp.console.size() << " against "
                                               << exact.console.size();
    EXPECT_EQ(warp.steering, exact.steering);
    EXPECT_TRUE(warp.trace == exact.trace) << "logic traces differ";
    EXPECT_EQ(warp.counts, exact.counts);
}

// A scenario written with --print-scenario and read back with --scenario is
// the same run: the same console bytes and steering bursts, byte for byte.
TEST_P(WarpAgainstExact, PrintedScenarioReadsBackAsTheSameRun)
{
    const Scenario &s = GetParam();
    if (s.log && !fs::exists(kLogs / s.log)) GTEST_SKIP() << "receiver logs not found in " << kLogs;
    const fs::path dir = scratch_dir(std::string("printed_") + s.name);
    std::string args = s.args;
    if (s.log) args += " --nmea '" + (kLogs / s.log).string() + "'";
    const fs::path file = dir / "scenario.toml";
    NavsimResult printed = run_navsim(args + " --print-scenario");
    ASSERT_EQ(printed.exit_code, 0) << printed.err;
    {
        std::ofstream(file) << printed.out;
    }
    auto outputs = [&](const char *tag) {
        return " --quiet --console " + (dir / (std::string(tag) + ".console")).string() + " --steering " +
               (dir / (std::string(tag) + ".csv")).string();
    };
    NavsimResult direct = run_navsim(args + outputs("direct"));
    NavsimResult read = run_navsim("--scenario " + file.string() + outputs("read"));
    EXPECT_EQ(direct.exit_code, read.exit_code) << read.err;
    EXPECT_EQ(read.err.find("overrides"), std::string::npos) << "the file names no outputs: " << read.err;
    const std::string console = slurp(dir / "direct.console");
    EXPECT_FALSE(console.empty());
    EXPECT_TRUE(console == slurp(dir / "read.console")) << printed.out;
    EXPECT_EQ(slurp(dir / "direct.csv"), slurp(dir / "read.csv")) << printed.out;
    fs::remove_all(dir);
}

// The emulator runs about as fast as the chip when it goes instruction by
// instruction, so its scenarios are the shorter ones.
INSTANTIATE_TEST_SUITE_P(
    Host, WarpAgainstExact,
    ::testing::Values(Scenario{"course", "--seconds 90", nullptr, true},
                      Scenario{"log_bu353s4", "--heading 40 --encoder-hz 31.7", "bu353s4.nmea"},
                      Scenario{"log_ublox", "--no-compass --gps-continuous", "ublox-lea-5q.nmea"},
                      Scenario{"faults", "--seconds 60 --gps-bit-errors 0.001 --gps-garbage --encoder-noise --seed 5"},
                      Scenario{"console_input", "--seconds 12 --type 'hello, rover@2.5' --type 0123456789abcdefghij@7.01"}),
    [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Arm, WarpAgainstExact,
    ::testing::Values(Scenario{"course", "--target arm --seconds 25", nullptr, true},
                      Scenario{"log_bu353s4", "--target arm --heading 40 --encoder-hz 31.7", "bu353s4.nmea"},
                      Scenario{"log_ublox", "--target arm --no-compass --gps-continuous", "ublox-lea-5q.nmea"},
                      Scenario{"faults", "--target arm --seconds 20 --gps-bit-errors 0.001 --gps-garbage --encoder-noise --seed 5"},
                      Scenario{"console_input", "--target arm --seconds 9 --type 'hello, rover@2.5' --type 0123456789abcdefghij@7.01"},
                      Scenario{"exceptions", "--target arm --seconds 14 --inject undef@4.2 --inject dabort@9.7 --inject spurious-irq@12"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
