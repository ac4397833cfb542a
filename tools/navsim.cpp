// navsim: powers up the firmware on a fresh simulated board, wires it to its
// devices and runs it. See --help.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "navrun.h"

namespace {

const char kFooter[] =
    "Ctrl-C, SIGTERM or SIGHUP ends a run as --seconds would, summary and check included; the\n"
    "exit code is then 128 + the signal (130, 143, 129).\n"
    "At the end of a log the run stops once the firmware has waited 3 simulated s for more\n"
    "(its console silent that long); with --cycles it waits out the window it was\n"
    "capturing, which a short log may not fill (256 characters, 0.5 s per time-out).\n"
    "Options marked (repeatable) may be given more than once; any other only once.\n"
    "Exit codes: 0 the run finished and passed its checks, 1 it failed or a file could not\n"
    "be read or written, 2 the command line is wrong.";

// Every option of the command line: name, value name (empty for a flag),
// group, and what it does.
struct OptionEntry {
    const char *name, *value, *group, *what;
    bool repeatable = false;
    bool optional_value = false;  // --gdb [PORT]
};

constexpr const char *kCourse = "The course (the default: a vehicle drives the waypoints)";
constexpr const char *kLog = "A recorded log instead";
constexpr const char *kFaults = "Faults (drawn from --seed; on the log and the course alike)";
constexpr const char *kSensors = "Sensors";
constexpr const char *kRun = "Run length, input and outputs";
constexpr const char *kTarget = "Target and debugging";
constexpr const char *kLive = "Watching it live";

const OptionEntry kOptions[] = {
    {"--course", "", kCourse, "drive the course (the default)"},
    {"--course-file", "FILE", kCourse,
     "the course file (GPX or QGC WPL) the firmware was built from (cmake -DVNX_COURSE=FILE); without it, the "
     "firmware's own table"},
    {"--track", "FILE.svg", kCourse, "picture of the course and the track driven"},
    {"--gpx", "FILE", kCourse, "the track and waypoints as GPX 1.1"},
    {"--speed", "M/S", kCourse, "vehicle speed (default 1.5)"},
    {"--turn-rate", "DEG/S", kCourse, "turn rate at full steering (default 30)"},
    {"--gps-noise", "M", kCourse, "GPS position noise, standard deviation in metres"},
    {"--compass-noise", "DEG", kCourse, "compass noise, standard deviation in degrees"},
    {"--seed", "N", kCourse, "seed of the noise and the faults (default 1)"},
    {"--max-seconds", "S", kCourse, "an unfinished course fails after S simulated s (default 3600)"},
    {"--soak", "", kCourse, "once the course is done, hold at the last waypoint until --seconds"},
    {"--nmea", "FILE", kLog, "the GPS receiver replays FILE (1 Hz epochs), read as it is sent"},
    {"--gps-continuous", "", kLog, "send the log back to back instead of in epochs"},
    {"--heading", "DEG", kLog, "heading the compass gives (default 0; the course's compass follows the vehicle)"},
    {"--encoder-hz", "HZ", kLog, "encoder frequency (default 0; the course's encoder follows the vehicle)"},
    {"--gps-rate-error", "P", kFaults, "GPS transmitter rate error in percent (+ is fast)"},
    {"--gps-bit-errors", "R", kFaults, "each data bit on the GPS line flips with probability R (0.001: 1 in 1000)"},
    {"--gps-garbage", "", kFaults,
     "bursts of junk between sentences: random and binary bytes, stray \"$\", \"*\" and commas, high bytes, "
     "sentences with a wrong checksum"},
    {"--gps-dropout", "S:D", kFaults,
     "the receiver sends nothing from S for D simulated seconds; a sentence under way at S is cut", true},
    {"--gps-silent", "", kFaults,
     "the receiver never sends, in the course or through a whole log (--nmea /dev/null is silent too, but its run "
     "ends 3 s in, as at any log's end)"},
    {"--no-compass", "", kSensors, "the compass sends no pulse"},
    {"--compass-stuck", "DEG", kSensors, "the compass gives DEG whatever the vehicle does"},
    {"--encoder-noise", "", kSensors,
     "20 spurious pulses a second on the encoder line, 20 to 200 ns wide: shorter than a pass of the firmware's "
     "edge counter"},
    {"--cycles", "N", kRun, "stop after N reports"},
    {"--seconds", "S", kRun, "stop after S simulated seconds"},
    {"--type", "TEXT@S", kRun,
     "the console terminal types TEXT at S simulated seconds; the firmware takes it in by its receive interrupt",
     true},
    {"--console", "FILE", kRun, "console bytes to FILE (default: standard output)"},
    {"--steering", "FILE", kRun, "steering bursts as CSV"},
    {"--vcd", "FILE", kRun, "logic trace of the board pins"},
    {"--quiet", "", kRun, "no progress lines"},
    {"--verify", "", kRun,
     "check the run at its end (always done with a fault option): one power-up, no restart or crash, waypoint "
     "index within the table (0..10 for the built-in course), steering bursts of 50 equal bytes 0..55, every "
     "position reported one the receiver sent (those of corrupted sentences whose checksum still held are counted "
     "apart); a broken rule makes the exit code 1"},
    {"--exact", "", kRun,
     "run every poll loop pass by pass and, on the emulator, every instruction: the same bytes at the same times, "
     "only slower (by default time jumps over the passes that cannot see a change)"},
    {"--target", "host|arm", kTarget, "the host build (default) or the flash image on the emulator"},
    {"--image", "FILE", kTarget, "the flash image to run: ELF, raw binary or Intel HEX (implies --target arm)"},
    {"--inject", "KIND@S", kTarget,
     "make an exception happen at S simulated seconds (arm only): undef, swi, pabort, dabort or spurious-irq",
     true},
    {"--strict", "", kTarget, "end the run at a memory fault or stack overrun (arm only)"},
    {"--gdb", "[PORT]", kTarget,
     "serve the GDB remote protocol on 127.0.0.1:PORT (default 3333; 0: any free port) and wait for a debugger "
     "before the first instruction (arm only): gdb-multiarch build/arm/firmware.elf -ex 'target remote :3333'",
     false, true},
    {"--gdb-continue", "", kTarget, "with --gdb, run at once; a debugger may attach later"},
    {"--serve", "[PORT]", kLive,
     "show the run live on a page at http://127.0.0.1:PORT/ (default 8080; 0: any free port): map, console, "
     "steering, pins, pace and faults",
     false, true},
    {"--pace", "X", kLive, "X simulated seconds per real second, or max: as fast as it goes (default 1 with --serve, "
                           "max without)"},
};

// A number within a range, as the messages give it.
struct Range {
    double lo, hi;
    bool above = false;  // lo itself excluded
    bool whole = false;
    const char *unit = "";
};

std::string show(double v)
{
    char b[40];
    std::snprintf(b, sizeof b, v == std::floor(v) && std::fabs(v) < 1e17 ? "%.0f" : "%g", v);
    return b;
}

// CLI11 indents the lines of a description but leaves wrapping to us.
std::string wrap(const std::string &text, std::size_t width)
{
    std::string out, line;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(start, end - start);
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        start = end + 1;
    }
    return out + line;
}

std::string range_text(const Range &r)
{
    std::string s = std::string(r.whole ? "a whole number " : "a number ") + (r.above ? "above " : "from ") +
                    show(r.lo) + (r.above ? ", up to " : " to ") + show(r.hi);
    if (*r.unit) s += std::string(" ") + r.unit;
    return s;
}

std::optional<double> number(const std::string &s)
{
    errno = 0;
    char *end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (s.empty() || end == s.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
    return v;
}

bool within(double v, const Range &r)
{
    return (r.above ? v > r.lo : v >= r.lo) && v <= r.hi && (!r.whole || v == std::floor(v));
}

// What is wrong with the command line, in navsim's words.
struct BadUse {
    std::string why;
};

constexpr std::size_t kColumn = 24;

class CommandLine {
public:
    CommandLine();
    // nullopt: run with options(); otherwise the exit code (help, bad use).
    std::optional<int> parse(int argc, char **argv);
    const navsim::Options &options() const { return o_; }

private:
    const CLI::Option *opt(const char *name) const { return app_.get_option_no_throw(name); }
    bool given(const char *name) const { return opt(name)->count() > 0; }
    std::vector<std::string> texts(const char *name) const { return opt(name)->results(); }
    std::optional<std::string> text(const char *name) const
    {
        auto r = texts(name);
        if (r.empty()) return std::nullopt;
        return r.front();
    }
    std::optional<double> num(const char *name, const Range &r) const;
    // --gdb [PORT], --serve [PORT]: nullopt when not given.
    std::optional<int> port(const char *name, int fallback) const;
    // TEXT@S, KIND@S: the text before the "@" and a time after it.
    std::pair<std::string, double> timed(const std::string &arg, const char *name, bool text_last) const;

    void once() const;
    void take_files();
    void take_course();
    void take_sensors();
    void take_faults();
    void take_target();
    void take_limits();
    void combination();

    CLI::App app_{"Powers up the firmware on a fresh simulated board, wires it to its devices and runs it.\n"
                  "Without --nmea a vehicle drives the waypoint course.",
                  "navsim"};
    navsim::Options o_;
};

CommandLine::CommandLine()
{
    app_.footer(kFooter);
    app_.get_formatter()->column_width(kColumn);
    app_.option_defaults()->disable_flag_override();
    for (const OptionEntry &s : kOptions) {
        std::string what = wrap(std::string(s.what) + (s.repeatable ? " (repeatable)" : ""), 78 - kColumn);
        CLI::Option *o = *s.value ? app_.add_option(s.name) : app_.add_flag(s.name);
        o->description(what)->group(s.group);
        if (*s.value) {
            o->type_name(s.value)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
            // Empty values are refused below with the option's own message.
            o->allow_extra_args(false);
            if (s.optional_value) o->expected(0, 1);
        }
    }
    app_.set_help_flag("-h,--help", "this help")->group(kRun);
}

std::optional<double> CommandLine::num(const char *name, const Range &r) const
{
    auto t = text(name);
    if (!t) return std::nullopt;
    auto v = number(*t);
    if (!v || !within(*v, r)) throw BadUse{std::string(name) + " needs " + range_text(r) + ", not \"" + *t + "\""};
    return v;
}

std::optional<int> CommandLine::port(const char *name, int fallback) const
{
    if (!given(name)) return std::nullopt;
    auto t = text(name);
    if (!t) return fallback;
    auto n = number(*t);
    if (!n || !within(*n, {0, 65535, false, true})) {
        throw BadUse{std::string(name) + " takes a port, a whole number from 0 to 65535, not \"" + *t + "\""};
    }
    return static_cast<int>(*n);
}

std::pair<std::string, double> CommandLine::timed(const std::string &arg, const char *name, bool text_last) const
{
    auto at = text_last ? arg.rfind('@') : arg.find('@');
    std::optional<double> t;
    if (at != std::string::npos && at > 0) t = number(arg.substr(at + 1));
    if (!t || *t < 0 || *t > 1e7) {
        throw BadUse{std::string(name) + " needs " + opt(name)->get_type_name() + " with a time from 0 to 10000000 s, not \"" +
                     arg + "\""};
    }
    return {arg.substr(0, at), *t};
}

std::optional<int> CommandLine::parse(int argc, char **argv)
{
    try {
        app_.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::fputs(app_.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ExtrasError &) {
        // The first word that is no option of navsim's.
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            auto eq = a.find('=');
            std::string name = a.substr(0, eq);
            const CLI::Option *o = name.rfind("--", 0) == 0 ? opt(name.c_str()) : nullptr;
            if (!o) {
                std::fprintf(stderr, "navsim: unknown argument \"%s\"\n", a.c_str());
                break;
            }
            if (eq == std::string::npos && o->get_expected_max() > 0 && !o->get_type_name().empty()) ++i;
        }
        std::fputs("usage: navsim [options]; navsim --help lists them\n", stderr);
        return 2;
    } catch (const CLI::ParseError &e) {
        // A value missing, or a flag given one: CLI11 names the option with
        // or without its dashes; the longest name found is the one.
        const std::string what = e.what();
        std::string name;
        for (const OptionEntry &s : kOptions) {
            for (const std::string &n : {std::string(s.name), std::string(s.name + 2)}) {
                auto at = what.find(n);
                bool word = at != std::string::npos && (at == 0 || what[at - 1] == ' ') &&
                            (at + n.size() == what.size() || what[at + n.size()] == ' ' || what[at + n.size()] == ':');
                if (word && std::strlen(s.name) > name.size()) name = s.name;
            }
        }
        const CLI::Option *o = name.empty() ? nullptr : opt(name.c_str());
        std::string why = !o ? "the command line cannot be read"
                          : o->get_type_name().empty() ? name + " takes no value"
                                                       : name + " needs a value: " + o->get_type_name();
        std::fprintf(stderr, "navsim: %s\nusage: navsim [options]; navsim --help lists them\n", why.c_str());
        return 2;
    }
    try {
        once();
        take_files();
        take_course();
        take_sensors();
        take_faults();
        take_target();
        take_limits();
        combination();
    } catch (const BadUse &b) {
        std::fprintf(stderr, "navsim: %s\nusage: navsim [options]; navsim --help lists them\n", b.why.c_str());
        return 2;
    }
    return std::nullopt;
}

// An option given twice would leave a user guessing which one holds.
void CommandLine::once() const
{
    for (const OptionEntry &s : kOptions) {
        if (!s.repeatable && opt(s.name)->count() > 1) {
            throw BadUse{std::string(s.name) + " is given " + std::to_string(opt(s.name)->count()) +
                         " times; it can be given once"};
        }
    }
}

void CommandLine::take_files()
{
    struct File {
        const char *name;
        std::string navsim::Options::*field;
    };
    for (const File &f : {File{"--nmea", &navsim::Options::nmea}, File{"--console", &navsim::Options::console},
                          File{"--steering", &navsim::Options::steering}, File{"--vcd", &navsim::Options::vcd},
                          File{"--track", &navsim::Options::track}, File{"--gpx", &navsim::Options::gpx},
                          File{"--image", &navsim::Options::image},
                          File{"--course-file", &navsim::Options::course_file}}) {
        if (auto t = text(f.name)) {
            if (t->empty()) throw BadUse{std::string(f.name) + " needs a file name"};
            o_.*f.field = *t;
        }
    }
}

void CommandLine::take_course()
{
    o_.soak = given("--soak");
    o_.gps_continuous = given("--gps-continuous");
    if (auto n = num("--speed", {0, 100, true, false, "m/s"})) o_.speed = *n;
    if (auto n = num("--turn-rate", {0, 3600, true, false, "degrees per second"})) o_.turn_rate = *n;
    if (auto n = num("--gps-noise", {0, 10000, false, false, "m"})) o_.gps_noise = *n;
    if (auto n = num("--compass-noise", {0, 360, false, false, "degrees"})) o_.compass_noise = *n;
    if (auto n = num("--max-seconds", {0, 1e7, true, false, "s"})) o_.max_seconds = *n;
    if (auto n = num("--seed", {0, 9007199254740992.0, false, true})) o_.seed = static_cast<std::uint64_t>(*n);
}

void CommandLine::take_sensors()
{
    if (given("--no-compass")) o_.heading.reset();
    if (auto n = num("--heading", {-360, 360, false, false, "degrees"})) o_.heading = *n;
    if (auto n = num("--compass-stuck", {-360, 360, false, false, "degrees"})) {
        o_.heading = *n;
        o_.compass_stuck = true;
    }
    if (auto n = num("--encoder-hz", {0, 100000, false, false, "Hz"})) o_.encoder_hz = *n;
    o_.encoder_noise = given("--encoder-noise");
    for (const auto &arg : texts("--type")) {
        auto [t, s] = timed(arg, "--type", true);
        o_.typed.push_back({t, s});
    }
}

void CommandLine::take_faults()
{
    o_.verify = given("--verify");
    o_.gps_garbage = given("--gps-garbage");
    o_.gps_silent = given("--gps-silent");
    if (auto n = num("--gps-bit-errors", {0, 1, false, false, "(a probability)"})) o_.gps_bit_errors = *n;
    if (auto n = num("--gps-rate-error", {-50, 50, false, false, "percent"})) o_.gps_rate_error = *n;
    for (const auto &arg : texts("--gps-dropout")) {
        auto colon = arg.find(':');
        auto s = colon == std::string::npos ? std::nullopt : number(arg.substr(0, colon));
        auto length = colon == std::string::npos ? std::nullopt : number(arg.substr(colon + 1));
        if (!s || !length || *s < 0 || *s > 1e7 || *length <= 0 || *length > 1e7) {
            throw BadUse{"--gps-dropout needs S:D, a start S from 0 to 10000000 s and a length D above 0, up to 10000000 s, "
                         "not \"" +
                         arg + "\""};
        }
        o_.gps_dropouts.push_back({*s, *length});
    }
}

void CommandLine::take_target()
{
    if (auto t = text("--target")) {
        if (*t != "host" && *t != "arm") throw BadUse{"--target is host or arm, not \"" + *t + "\""};
        o_.arm = *t == "arm";
    }
    for (const auto &arg : texts("--inject")) {
        auto [kind, s] = timed(arg, "--inject", false);
        bool known = false;
        for (const char *k : {"undef", "swi", "pabort", "dabort", "spurious-irq"}) known |= kind == k;
        if (!known) {
            throw BadUse{"--inject knows undef, swi, pabort, dabort and spurious-irq, not \"" + kind + "\""};
        }
        o_.inject.push_back({kind, s});
    }
    o_.strict = given("--strict");
    o_.gdb_port = port("--gdb", 3333);
    o_.gdb_continue = given("--gdb-continue");
    o_.exact = given("--exact");
}

void CommandLine::take_limits()
{
    o_.quiet = given("--quiet");
    if (auto n = num("--cycles", {1, 1e12, false, true, "reports"})) o_.cycles = static_cast<std::uint64_t>(*n);
    if (auto n = num("--seconds", {0, 1e7, true, false, "simulated s"})) o_.seconds = *n;
    o_.serve = port("--serve", 8080);
    if (auto t = text("--pace")) {
        if (*t == "max") {
            o_.pace = HUGE_VAL;
        } else {
            o_.pace = num("--pace", {0.01, 10000, false, false, "simulated s per real s, or max"});
        }
    }
}

// Options that cannot go together, or that would have no effect in the
// mode chosen: refused, so that nobody believes they held.
void CommandLine::combination()
{
    if (given("--course") && !o_.nmea.empty()) throw BadUse{"--course and --nmea: one GPS source at a time"};
    o_.course = o_.nmea.empty();
    if (!o_.course) {
        for (const char *c : {"--track", "--gpx", "--soak", "--speed", "--turn-rate", "--gps-noise",
                              "--compass-noise", "--max-seconds", "--course-file"}) {
            if (given(c)) throw BadUse{std::string(c) + " belongs to the course; with --nmea the log gives the positions"};
        }
    } else {
        if (given("--heading")) {
            throw BadUse{"--heading has no effect on the course: its compass follows the vehicle (--compass-stuck "
                         "holds it)"};
        }
        if (given("--encoder-hz")) {
            throw BadUse{"--encoder-hz has no effect on the course: its encoder follows the vehicle's speed"};
        }
    }
    if (o_.soak && !o_.seconds) throw BadUse{"--soak needs --seconds"};
    if (given("--compass-stuck") + given("--no-compass") + given("--heading") > 1) {
        throw BadUse{"--compass-stuck, --no-compass and --heading: one compass at a time"};
    }
    if (!o_.image.empty()) {
        if (given("--target") && !o_.arm) throw BadUse{"--image runs on the emulator: it cannot go with --target host"};
        o_.arm = true;
    }
    if (!o_.arm && (!o_.inject.empty() || o_.strict)) throw BadUse{"--inject and --strict need --target arm"};
    if (!o_.arm && o_.gdb_port) throw BadUse{"--gdb needs --target arm: the debugger attaches to the flash image"};
    if (o_.gdb_continue && !o_.gdb_port) throw BadUse{"--gdb-continue goes with --gdb"};
    if (o_.seconds) {
        // Anything timed after the run's end would never happen.
        const double end = *o_.seconds;
        auto late = [end](const char *name, double at) {
            if (at >= end) {
                throw BadUse{std::string(name) + " at " + show(at) + " s comes after the run ends (--seconds " +
                             show(end) + ")"};
            }
        };
        for (const auto &i : o_.inject) late("--inject", i.seconds);
        for (const auto &t : o_.typed) late("--type", t.seconds);
        for (const auto &d : o_.gps_dropouts) late("--gps-dropout", d.start);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    CommandLine line;
    if (auto code = line.parse(argc, argv)) return *code;
    return navsim::run(line.options());
}
