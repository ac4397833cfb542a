// navsim: powers up the firmware on a fresh simulated board, wires it to its
// devices and runs it. See --help.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "navrun.h"

namespace {

const char kUsage[] =
    "usage: navsim [options]\n"
    "Without --nmea (or with --course) a vehicle drives the waypoint course.\n"
    "  --course            drive the course (the default)\n"
    "  --track FILE.svg    picture of the course and the track driven\n"
    "  --gpx FILE          the track and waypoints as GPX 1.1\n"
    "  --speed M/S         vehicle speed (default 1.5)\n"
    "  --turn-rate DEG/S   turn rate at full steering (default 30)\n"
    "  --gps-noise M       GPS position noise, standard deviation in metres\n"
    "  --compass-noise DEG compass noise, standard deviation in degrees\n"
    "  --seed N            seed of the noise (default 1)\n"
    "  --max-seconds S     an unfinished course fails after S simulated s (default 3600)\n"
    "  --soak              once the course is done, hold at the last waypoint until --seconds\n"
    "  --nmea FILE         instead, the GPS receiver replays FILE (1 Hz epochs)\n"
    "  --gps-continuous    send the log back to back instead of in epochs\n"
    "  --gps-rate-error P  GPS transmitter rate error in percent (+ is fast)\n"
    "Faults (drawn from --seed; they hold for the log and the course alike):\n"
    "  --gps-bit-errors R  each data bit on the GPS line flips with probability R (0.001: 1 in 1000)\n"
    "  --gps-garbage       bursts of junk between sentences: random and binary bytes, stray\n"
    "                      \"$\", \"*\" and commas, high bytes, sentences with a wrong checksum\n"
    "  --gps-dropout S:D   the receiver sends nothing from S for D simulated seconds (repeatable);\n"
    "                      a sentence under way at S is cut\n"
    "  --gps-silent        the receiver never sends, in the course or through a whole log (--nmea\n"
    "                      /dev/null is silent too, but its run ends 3 s in, as at any log's end)\n"
    "  --heading DEG       heading the compass gives (default 0; the course's compass follows the vehicle)\n"
    "  --no-compass        the compass sends no pulse\n"
    "  --compass-stuck DEG the compass gives DEG whatever the vehicle does\n"
    "  --encoder-hz HZ     encoder frequency (default 0; the course's encoder follows the vehicle)\n"
    "  --encoder-noise     20 spurious pulses a second on the encoder line, 20 to 200 ns wide:\n"
    "                      shorter than a pass of the firmware's edge counter\n"
    "  --cycles N          stop after N reports\n"
    "  --seconds S         stop after S simulated seconds\n"
    "  --console FILE      console bytes to FILE (default: standard output)\n"
    "  --steering FILE     steering bursts as CSV\n"
    "  --vcd FILE          logic trace of the board pins\n"
    "  --quiet             no progress lines\n"
    "  --verify            check the run at its end (always done with a fault option): one\n"
    "                      power-up, no restart or crash, waypoint index 0..10, steering bursts of\n"
    "                      50 equal bytes 0..55, every position reported one the receiver sent\n"
    "                      (those of corrupted sentences whose checksum still held are counted\n"
    "                      apart); a broken rule makes the exit code 1\n"
    "  --target host|arm   the host build (default) or the flash image on the emulator\n"
    "  --image FILE        the flash image to run (ELF or raw binary; implies --target arm)\n"
    "  --inject KIND@S     make an exception happen at S simulated seconds (arm only):\n"
    "                      undef, swi, pabort, dabort or spurious-irq\n"
    "  --strict            end the run at a memory fault or stack overrun (arm only)\n"
    "  --gdb [PORT]        serve the GDB remote protocol on 127.0.0.1:PORT (default 3333; 0: any\n"
    "                      free port) and wait for a debugger before the first instruction (arm only):\n"
    "                      gdb-multiarch build/arm/firmware.elf -ex 'target remote :3333'\n"
    "  --gdb-continue      with --gdb, run at once; a debugger may attach later\n"
    "  --type TEXT@S       the console terminal types TEXT at S simulated seconds (repeatable);\n"
    "                      the firmware takes it in by its receive interrupt\n"
    "  --serve [PORT]      show the run live on a page at http://127.0.0.1:PORT/ (default 8080;\n"
    "                      0: any free port): map, console, steering, pins, pace and faults\n"
    "  --pace X            X simulated seconds per real second, or max: as fast as it goes\n"
    "                      (default 1 with --serve, max without)\n"
    "  --exact             run every poll loop pass by pass and, on the emulator, every\n"
    "                      instruction: the same bytes at the same times, only slower (by\n"
    "                      default time jumps over the passes that cannot see a change)\n"
    "Ctrl-C or SIGTERM ends a run as --seconds would, summary and check included; the exit\n"
    "code is then 128 + the signal (130, 143).\n"
    "At the end of a log the run stops once the firmware has waited 3 simulated s for more\n"
    "(its console silent that long); with --cycles it waits out the window it was\n"
    "capturing, which a short log may not fill (256 characters, 0.5 s per time-out).\n";

int usage(const std::string &why)
{
    std::fprintf(stderr, "navsim: %s\n%s", why.c_str(), kUsage);
    return 2;
}

std::optional<double> number(const char *s)
{
    errno = 0;
    char *end = nullptr;
    double v = std::strtod(s, &end);
    if (end == s || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

namespace {

// The command line, option by option. Each group answers nullopt for an
// option that is not its own, "" when it took it, or what is wrong with it.
class CommandLine {
public:
    CommandLine(int argc, char **argv) : argc_(argc), argv_(argv) {}

    // nullopt: run with options(); otherwise the exit code (help, bad use).
    std::optional<int> parse();
    const navsim::Options &options() const { return o_; }

private:
    using Answer = std::optional<std::string>;
    const char *value() { return i_ + 1 < argc_ ? argv_[++i_] : nullptr; }
    std::optional<double> num(double lo, double hi)
    {
        const char *v = value();
        if (!v) return std::nullopt;
        auto n = number(v);
        if (!n || *n < lo || *n > hi) return std::nullopt;
        return n;
    }
    // An option with a port that may follow it, `fallback` when none does.
    Answer port(const std::string &a, int fallback, std::optional<int> &to)
    {
        to = fallback;
        if (i_ + 1 < argc_ && argv_[i_ + 1][0] >= '0' && argv_[i_ + 1][0] <= '9') {
            auto n = number(argv_[++i_]);
            if (!n || *n != std::floor(*n) || *n < 0 || *n > 65535) return a + " takes a port from 0 to 65535";
            to = static_cast<int>(*n);
        }
        return "";
    }
    Answer files(const std::string &a);
    Answer course(const std::string &a);
    Answer sensors(const std::string &a);
    Answer faults(const std::string &a);
    Answer target(const std::string &a);
    Answer limits(const std::string &a);
    Answer combination();

    int argc_;
    char **argv_;
    int i_ = 1;
    navsim::Options o_;
    bool target_given_ = false, image_given_ = false, course_given_ = false, no_compass_ = false, heading_given_ = false;
};

std::optional<int> CommandLine::parse()
{
    for (; i_ < argc_; ++i_) {
        const std::string a = argv_[i_];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        Answer r;
        for (auto group : {&CommandLine::files, &CommandLine::course, &CommandLine::sensors, &CommandLine::faults,
                           &CommandLine::target, &CommandLine::limits}) {
            if ((r = (this->*group)(a))) break;
        }
        if (!r) return usage("unknown argument " + a);
        if (!r->empty()) return usage(*r);
    }
    if (Answer r = combination(); r && !r->empty()) return usage(*r);
    return std::nullopt;
}

CommandLine::Answer CommandLine::files(const std::string &a)
{
    if (a != "--nmea" && a != "--console" && a != "--steering" && a != "--vcd" && a != "--track" && a != "--gpx") {
        return std::nullopt;
    }
    const char *v = value();
    if (!v || !*v) return a + " needs a file name";
    (a == "--nmea"       ? o_.nmea
     : a == "--console"  ? o_.console
     : a == "--steering" ? o_.steering
     : a == "--vcd"      ? o_.vcd
     : a == "--track"    ? o_.track
                         : o_.gpx) = v;
    return "";
}

CommandLine::Answer CommandLine::course(const std::string &a)
{
    if (a == "--course") {
        course_given_ = true;
    } else if (a == "--soak") {
        o_.soak = true;
    } else if (a == "--speed" || a == "--turn-rate" || a == "--gps-noise" || a == "--compass-noise" ||
               a == "--max-seconds") {
        bool positive = a == "--speed" || a == "--turn-rate" || a == "--max-seconds";
        auto n = num(0, 1e7);
        if (!n || (positive && *n <= 0)) return a + (positive ? " needs a number above 0" : " needs a number of 0 or more");
        (a == "--speed"           ? o_.speed
         : a == "--turn-rate"     ? o_.turn_rate
         : a == "--gps-noise"     ? o_.gps_noise
         : a == "--compass-noise" ? o_.compass_noise
                                  : o_.max_seconds) = *n;
    } else if (a == "--seed") {
        auto n = num(0, 1e18);
        if (!n || *n != std::floor(*n)) return std::string("--seed needs a whole number");
        o_.seed = static_cast<std::uint64_t>(*n);
    } else if (a == "--gps-continuous") {
        o_.gps_continuous = true;
    } else {
        return std::nullopt;
    }
    return "";
}

CommandLine::Answer CommandLine::sensors(const std::string &a)
{
    if (a == "--no-compass") {
        o_.heading.reset();
        no_compass_ = true;
    } else if (a == "--compass-stuck" || a == "--heading") {
        auto n = num(-1e6, 1e6);
        if (!n) return a + " needs a number of degrees";
        o_.heading = *n;
        (a == "--heading" ? heading_given_ : o_.compass_stuck) = true;
    } else if (a == "--encoder-hz") {
        auto n = num(0, 100000);
        if (!n) return std::string("--encoder-hz needs a frequency from 0 to 100000");
        o_.encoder_hz = *n;
    } else if (a == "--type") {
        const char *v = value();
        std::string arg = v ? v : "";
        auto at = arg.rfind('@');
        auto t = at == std::string::npos ? std::nullopt : number(arg.c_str() + at + 1);
        if (!t || *t < 0 || *t > 1e7 || at == 0) return std::string("--type needs TEXT@SECONDS, some text and a time of 0 or more");
        o_.typed.push_back({arg.substr(0, at), *t});
    } else {
        return std::nullopt;
    }
    return "";
}

CommandLine::Answer CommandLine::faults(const std::string &a)
{
    if (a == "--verify") {
        o_.verify = true;
    } else if (a == "--gps-garbage") {
        o_.gps_garbage = true;
    } else if (a == "--gps-silent") {
        o_.gps_silent = true;
    } else if (a == "--encoder-noise") {
        o_.encoder_noise = true;
    } else if (a == "--gps-bit-errors") {
        auto n = num(0, 1);
        if (!n) return std::string("--gps-bit-errors needs a probability from 0 to 1");
        o_.gps_bit_errors = *n;
    } else if (a == "--gps-rate-error") {
        auto n = num(-50, 50);
        if (!n) return std::string("--gps-rate-error needs a percentage between -50 and 50");
        o_.gps_rate_error = *n;
    } else if (a == "--gps-dropout") {
        const char *v = value();
        std::string arg = v ? v : "";
        auto colon = arg.find(':');
        auto s0 = colon == std::string::npos ? std::nullopt : number(arg.substr(0, colon).c_str());
        auto d = colon == std::string::npos ? std::nullopt : number(arg.c_str() + colon + 1);
        if (!s0 || !d || *s0 < 0 || *d <= 0 || *s0 > 1e7 || *d > 1e7) {
            return std::string("--gps-dropout needs START:SECONDS, a start of 0 or more and a length above 0");
        }
        o_.gps_dropouts.push_back({*s0, *d});
    } else {
        return std::nullopt;
    }
    return "";
}

CommandLine::Answer CommandLine::target(const std::string &a)
{
    if (a == "--target") {
        const char *v = value();
        if (!v || (std::string(v) != "host" && std::string(v) != "arm")) return std::string("--target is host or arm");
        o_.arm = std::string(v) == "arm";
        target_given_ = true;
    } else if (a == "--image") {
        const char *v = value();
        if (!v || !*v) return std::string("--image needs a file name");
        o_.image = v;
        image_given_ = true;
    } else if (a == "--inject") {
        const char *v = value();
        std::string arg = v ? v : "";
        auto at = arg.find('@');
        static const char *kKinds[] = {"undef", "swi", "pabort", "dabort", "spurious-irq"};
        std::string kind = arg.substr(0, at);
        bool known = false;
        for (const char *k : kKinds) known |= kind == k;
        auto t = at == std::string::npos ? std::nullopt : number(arg.c_str() + at + 1);
        if (!known || !t || *t < 0) return std::string("--inject needs KIND@SECONDS, KIND one of undef, swi, pabort, dabort, spurious-irq");
        o_.inject.push_back({kind, *t});
    } else if (a == "--strict") {
        o_.strict = true;
    } else if (a == "--gdb") {
        return port(a, 3333, o_.gdb_port);
    } else if (a == "--gdb-continue") {
        o_.gdb_continue = true;
    } else if (a == "--exact") {
        o_.exact = true;
    } else {
        return std::nullopt;
    }
    return "";
}

CommandLine::Answer CommandLine::limits(const std::string &a)
{
    if (a == "--quiet") {
        o_.quiet = true;
    } else if (a == "--cycles") {
        auto n = num(1, 1e12);
        if (!n || *n != std::floor(*n)) return std::string("--cycles needs a whole number above 0");
        o_.cycles = static_cast<std::uint64_t>(*n);
    } else if (a == "--serve") {
        return port(a, 8080, o_.serve);
    } else if (a == "--pace") {
        const char *v = value();
        if (v && std::string(v) == "max") {
            o_.pace = HUGE_VAL;
        } else {
            auto n = v ? number(v) : std::nullopt;
            if (!n || *n < 0.01 || *n > 10000) return std::string("--pace needs max or a number from 0.01 to 10000");
            o_.pace = *n;
        }
    } else if (a == "--seconds") {
        auto n = num(0, 1e7);
        if (!n || *n <= 0) return std::string("--seconds needs a time above 0");
        o_.seconds = *n;
    } else {
        return std::nullopt;
    }
    return "";
}

CommandLine::Answer CommandLine::combination()
{
    if (course_given_ && !o_.nmea.empty()) return std::string("--course and --nmea: one GPS source at a time");
    o_.course = o_.nmea.empty();
    if (!o_.course && (!o_.track.empty() || !o_.gpx.empty() || o_.soak)) {
        return std::string("--track, --gpx and --soak belong to the course");
    }
    if (o_.soak && !o_.seconds) return std::string("--soak needs --seconds");
    if (o_.compass_stuck && (no_compass_ || heading_given_)) {
        return std::string("--compass-stuck, --no-compass and --heading: one compass at a time");
    }
    if (image_given_) {
        if (target_given_ && !o_.arm) return std::string("--image runs on the emulator: it cannot go with --target host");
        o_.arm = true;
    }
    if (!o_.arm && (!o_.inject.empty() || o_.strict)) return std::string("--inject and --strict need --target arm");
    if (!o_.arm && o_.gdb_port) return std::string("--gdb needs --target arm: the debugger attaches to the flash image");
    if (o_.gdb_continue && !o_.gdb_port) return std::string("--gdb-continue goes with --gdb");
    return "";
}

}  // namespace

int main(int argc, char **argv)
{
    CommandLine line(argc, argv);
    if (auto code = line.parse()) return *code;
    return navsim::run(line.options());
}
