#include "navrun.h"
#include "run_check.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "course_output.h"
#include "run_files.h"
#include "course_progress.h"
#include "report.h"
#include "rig.h"
#include "run_hook.h"
#include "supervisor.h"

namespace navsim {

namespace {

constexpr sim::Picos kTrackEvery = sim::ms(500);
// After the log, the firmware is taken to wait for more GPS input once its
// console has been silent this long: a report never pauses that long.
constexpr sim::Picos kWaitAtLogEnd = sim::ms(3000);
// A whole window of receive time-outs (256 x 0.5 s) and a report's worth
// more: after that silence no report can come any more.
constexpr sim::Picos kWholeSilentWindow = sim::ms(256 * 500 + 5000);
constexpr sim::Picos kSignalCheckEvery = sim::ms(100);

sim::Picos picos(double seconds) { return static_cast<sim::Picos>(seconds * 1e12); }

// Spurious pulses on the encoder line, shorter than a pass of the
// firmware's edge counter (two register reads): some fall between its
// samples and go unseen, a sampled one adds a cycle.
sim::Encoder::Glitches encoder_glitches(std::uint64_t seed)
{
    return {.per_second = 20, .min_width = sim::us(0.02), .max_width = sim::us(0.2), .seed = seed};
}

emu::Emulator::Options emulator_options(const Options &o)
{
    emu::Emulator::Options eo;
    eo.strict = o.strict;
    static const std::map<std::string, emu::Inject> kinds = {
        {"undef", emu::Inject::Undef},   {"swi", emu::Inject::Swi}, {"pabort", emu::Inject::PAbort},
        {"dabort", emu::Inject::DAbort}, {"spurious-irq", emu::Inject::SpuriousIrq}};
    for (const auto &i : o.inject) eo.inject.push_back({kinds.at(i.kind), picos(i.seconds)});
    std::sort(eo.inject.begin(), eo.inject.end(), [](auto &a, auto &b) { return a.at < b.at; });
    return eo;
}

harness::RigConfig rig_config(const Options &o)
{
    harness::RigConfig c;
    c.gps = {.continuous = o.gps_continuous, .rate_error_pct = o.gps_rate_error, .hand_over_when_free = !o.course};
    c.gps_line = {.bit_error_rate = o.gps_bit_errors, .garbage = o.gps_garbage, .silent = o.gps_silent, .seed = o.seed};
    for (const auto &d : o.gps_dropouts) c.gps_line.dropouts.push_back({picos(d.start), picos(d.seconds)});
    if (o.course) {
        c.world = harness::World::Config{.vehicle = {.speed = o.speed, .max_turn_rate = o.turn_rate},
                                         .gps_noise = o.gps_noise, .compass_noise = o.compass_noise, .seed = o.seed};
    }
    c.encoder_per_metre = o.encoder_per_metre;
    c.heading = o.heading;
    // A compass that is missing or stuck does not follow the vehicle.
    c.compass_follows = o.heading && !o.compass_stuck;
    c.encoder_hz = o.encoder_hz;
    if (o.encoder_noise) c.encoder_glitches = encoder_glitches(o.seed);
    for (const auto &t : o.typed) c.typed.push_back({t.text, picos(t.seconds)});
    c.console = o.console;
    c.steering_csv = o.steering;
    c.vcd = o.vcd;
    c.arm = o.arm;
    c.image = o.image.empty() ? std::string(VNX_DEFAULT_IMAGE) : o.image;
    c.emulator = emulator_options(o);
    c.exact = o.exact;
    return c;
}

// Ctrl-C, a kill or a hang-up while a run is under way ends it as
// --seconds would, so that a long run still gives its summary and its
// check. The signals are held from the moment the run starts (before, they
// end the process as usual) and taken through a descriptor, looked at now
// and then from the run's own stop test; a read of the log or a wait for a
// debugger waits on it too.
class Interrupts {
public:
    Interrupts()
    {
        sigemptyset(&mask_);
        sigaddset(&mask_, SIGINT);
        sigaddset(&mask_, SIGTERM);
        sigaddset(&mask_, SIGHUP);
        if (pthread_sigmask(SIG_BLOCK, &mask_, &old_) == 0) {
            blocked_ = true;
            fd_ = signalfd(-1, &mask_, SFD_NONBLOCK | SFD_CLOEXEC);
        }
    }
    ~Interrupts()
    {
        if (fd_ >= 0) ::close(fd_);
        if (blocked_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    Interrupts(const Interrupts &) = delete;
    Interrupts &operator=(const Interrupts &) = delete;

    // Blocks the signals again, for a library that set its own mask.
    void block()
    {
        if (blocked_) pthread_sigmask(SIG_BLOCK, &mask_, nullptr);
    }
    // Readable once a signal has come.
    int fd() const { return fd_; }
    // The signal that came, or 0.
    int pending()
    {
        signalfd_siginfo si;
        if (fd_ >= 0 && ::read(fd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) signo_ = static_cast<int>(si.ssi_signo);
        return signo_;
    }

private:
    sigset_t mask_, old_;
    bool blocked_ = false;
    int fd_ = -1, signo_ = 0;
};

// The course as driven: the track and a mark at each report, thinned to a
// bounded number of points for the pictures, and the summary's figures
// taken as the track goes.
class CourseLog {
public:
    CourseLog(harness::Rig &rig, harness::CourseProgress &progress)
        : rig_(rig), progress_(progress), world_(*rig.world())
    {
        rig.on_step([this](sim::Picos due) {
            if (due % kTrackEvery < harness::Rig::kVehicleStep) {
                sample({sim::to_seconds(due), world_.vehicle().position(), progress_.waypoint()});
            }
        });
        progress.on_report([this] {
            double t = sim::to_seconds(rig_.chip().clock.now());
            report_marks_.add({t, world_.vehicle().position(), progress_.waypoint()});
        });
        progress.on_restart([this] { restart(); });
    }
    // The summary on stderr and the pictures; false when the course was
    // given up unfinished.
    bool finish(const Options &o, sim::Picos end, bool out_of_time);
    const std::string &summary() const { return summary_; }

private:
    void restart();
    void sample(const TrackSample &x)
    {
        track_.add(x);
        pass_.add(x);
    }

    harness::Rig &rig_;
    const harness::CourseProgress &progress_;
    const harness::World &world_;
    ThinnedTrack track_, report_marks_;
    CourseTally pass_;  // since the last power-up
    std::string summary_;
};

// A restart begins the course again, as a power-up does: the summary tells
// of the pass since the last one.
void CourseLog::restart()
{
    std::fprintf(stderr, "navsim: the firmware restarted at %.1f s; the course starts again from waypoint 0\n",
                 sim::to_seconds(rig_.chip().clock.now()));
    pass_.restart();
}

bool CourseLog::finish(const Options &o, sim::Picos end, bool out_of_time)
{
    sample({sim::to_seconds(end), world_.vehicle().position(), progress_.waypoint()});
    auto summary = pass_.summary(progress_.advances(), world_.vehicle().distance(), progress_.done());
    summary_ = summary_text(summary);
    std::fputs(summary_.c_str(), stderr);
    bool written = true;
    try {
        if (!o.track.empty()) {
            write_svg(o.track, track_.samples(), report_marks_.samples(), summary);
            std::fprintf(stderr, "navsim: track picture in %s\n", o.track.c_str());
        }
        if (!o.gpx.empty()) write_gpx(o.gpx, track_.samples());
    } catch (const FileError &e) {
        std::fprintf(stderr, "navsim: %s\n", e.what());
        written = false;
    }
    if (!written) return false;
    if (!progress_.done() && out_of_time) {
        std::fprintf(stderr, "navsim: the course was not finished within %.0f simulated s\n", o.max_seconds);
        return false;
    }
    return true;
}

const char *signal_reason(int signo)
{
    return signo == SIGINT ? "interrupted" : signo == SIGHUP ? "hung up" : "terminated";
}

// When the run ends: asked after every event and at the deadline it
// declares (the time limits, the log's quiet end and a look for signals).
class Stopper {
public:
    // `course`: a vehicle drives it.
    Stopper(const Options &o, harness::Rig &rig, const harness::CourseProgress &progress, bool course,
            Interrupts &interrupts)
        : o_(o), rig_(rig), progress_(progress), course_(course), interrupts_(interrupts),
          seconds_at_(o.seconds ? picos(*o.seconds) : sim::kNever), max_at_(picos(o.max_seconds))
    {
    }
    sim::StopRule rule()
    {
        return {[this] { return should_stop(); }, [this] { return deadline(); }};
    }
    std::string reason;
    bool out_of_time = false;
    int signal = 0;

private:
    bool should_stop();
    sim::Picos deadline() const;
    bool course_open() const { return course_ && !progress_.done(); }
    sim::Picos quiet_end() const
    {
        // Asked for a number of reports, the run waits out the window in
        // progress, which may still hold the last sentences.
        sim::Picos quiet_for = o_.cycles ? kWholeSilentWindow : kWaitAtLogEnd;
        return std::max(rig_.gps().finished_at(), rig_.console_last()) + quiet_for;
    }

    const Options &o_;
    harness::Rig &rig_;
    const harness::CourseProgress &progress_;
    const bool course_;
    Interrupts &interrupts_;
    const sim::Picos seconds_at_, max_at_;
    sim::Picos next_signal_check_ = 0;
    bool output_failed_ = false;
    std::uint64_t last_progress_ = 0;
};

bool Stopper::should_stop()
{
    sim::Picos now = rig_.chip().clock.now();
    if (now >= next_signal_check_) {
        // A look now and then: signals, and outputs a write has failed on.
        next_signal_check_ = now + kSignalCheckEvery;
        signal = interrupts_.pending();
        output_failed_ = rig_.output_failure().has_value();
    }
    if (!o_.quiet && progress_.reports() != last_progress_) {
        last_progress_ = progress_.reports();
        std::fprintf(stderr, "navsim: report %llu, waypoint index %d, %.1f s\n",
                     static_cast<unsigned long long>(last_progress_), progress_.waypoint(), sim::to_seconds(now));
    }
    if (signal) {
        reason = signal_reason(signal);
    } else if (output_failed_) {
        reason = "an output could not be written";
    } else if (course_ && progress_.done() && !o_.soak) {
        reason = "course done";
    } else if (course_open() && now >= max_at_) {
        reason = "the course was not finished within --max-seconds";
        out_of_time = true;
    } else if (o_.cycles && progress_.reports() >= *o_.cycles) {
        reason = "cycles done";
    } else if (now >= seconds_at_) {
        reason = "time is up";
    } else if (rig_.gps().exhausted() && now >= quiet_end()) {
        reason = o_.nmea.empty() ? "no GPS input" : "end of the log";
    }
    return !reason.empty();
}

sim::Picos Stopper::deadline() const
{
    sim::Picos d = std::min(next_signal_check_, seconds_at_);
    if (course_open()) d = std::min(d, max_at_);
    if (rig_.gps().exhausted()) d = std::min(d, quiet_end());
    return d;
}

struct Ending {
    int code = 0;
    bool restarted = false, crashed = false;
};

// What the firmware's end means for the run, told on stderr as it comes.
Ending take_outcome(const Options &o, const harness::Rig &rig, const harness::RunOutcome &out, Stopper &stopper)
{
    Ending e;
    if (o.arm) {
        // It ended for its own reasons, not the stop rule's or the debugger's.
        e.crashed = (stopper.reason.empty() && !out.killed) || out.emulator_failed;
        if (stopper.reason.empty()) stopper.reason = out.emulator_end;
        if (out.emulator_failed) e.code = 1;
        if (!o.quiet && !o.exact) {
            std::fprintf(stderr, "navsim: time jumped over %.2f %% of the instructions (%llu executed, %llu poll passes "
                                 "worked out)\n",
                         100.0 * static_cast<double>(out.instructions_skipped) /
                             static_cast<double>(std::max<std::uint64_t>(1, out.instructions)),
                         static_cast<unsigned long long>(out.instructions - out.instructions_skipped),
                         static_cast<unsigned long long>(out.evaluations));
        }
        for (const auto &s : out.stacks) {
            std::fprintf(stderr, "navsim: %s stack: deepest use %u of %u bytes\n", s.mode.c_str(), s.deepest, s.size);
        }
        return e;
    }
    if (out.halted) {
        stopper.reason = "firmware halted in an exception handler";
        e.crashed = true;
    } else if (out.restarted) {
        std::fprintf(stderr, "navsim: the firmware jumped to the reset vector, which the host build cannot "
                             "follow; use --target arm\n");
        stopper.reason = "firmware restart";
        e.restarted = true;
        e.code = 1;
    }
    if (!o.quiet && !o.exact) {
        const sim::Chip &chip = rig.chip();
        std::fprintf(stderr, "navsim: time jumped over %.2f %% of the register reads (%llu made)\n",
                     100.0 * static_cast<double>(chip.skipped_reads()) /
                         static_cast<double>(std::max<std::uint64_t>(1, chip.bus_accesses())),
                     static_cast<unsigned long long>(chip.bus_accesses() - chip.skipped_reads()));
    }
    return e;
}

// The last lines: how the run ended and the work done, the same whether
// time jumped over the waits or not.
void tell_end(const Options &o, const harness::Rig &rig, const Stopper &stopper, const harness::CourseProgress &progress,
              sim::Picos end, std::uint64_t instructions, double wall)
{
    std::fprintf(stderr, "navsim: %s: %llu reports, waypoint index %d, %.1f simulated s in %.1f s\n",
                 stopper.reason.c_str(), static_cast<unsigned long long>(progress.reports()), progress.waypoint(),
                 sim::to_seconds(end), wall);
    const auto accesses = static_cast<unsigned long long>(rig.chip().bus_accesses());
    if (o.arm) {
        std::fprintf(stderr, "navsim: %llu instructions, %llu register accesses\n",
                     static_cast<unsigned long long>(instructions), accesses);
    } else {
        std::fprintf(stderr, "navsim: %llu register accesses\n", accesses);
    }
}

// The files named on the command line, as the run uses them.
std::vector<RunFile> inputs(const Options &o)
{
    std::vector<RunFile> in;
    if (!o.nmea.empty()) in.push_back({"--nmea", o.nmea});
    if (o.arm) in.push_back({"--image", o.image.empty() ? std::string(VNX_DEFAULT_IMAGE) : o.image});
    return in;
}

std::vector<RunFile> outputs(const Options &o)
{
    std::vector<RunFile> out;
    for (const auto &[option, path] : {std::pair{"--console", &o.console}, std::pair{"--steering", &o.steering},
                                       std::pair{"--vcd", &o.vcd}, std::pair{"--track", &o.track},
                                       std::pair{"--gpx", &o.gpx}}) {
        if (!path->empty()) out.push_back({option, *path});
    }
    return out;
}

// The log, read as the receiver sends it. A read error ends the log; it is
// told once the run is over (the read happens deep inside the run, where
// nothing may be thrown).
class LogSource {
public:
    explicit LogSource(const std::string &path)
        : file_(path), epochs_([this](char *buf, std::size_t n) { return read(buf, n); })
    {
    }
    std::optional<std::string> next() { return epochs_.next(); }
    void wake_on(int fd) { file_.wake_on(fd); }
    const std::string &error() const { return error_; }

private:
    std::size_t read(char *buf, std::size_t n)
    {
        if (!error_.empty()) return 0;
        try {
            return file_.read(buf, n);
        } catch (const FileError &e) {
            error_ = e.what();
            return 0;
        }
    }

    InputFile file_;
    sim::EpochStream epochs_;
    std::string error_;
};

// An output that failed is not left half-written: a regular file goes.
void drop_failed_output(const harness::Rig::OutputFailure &f)
{
    std::error_code ec;
    if (std::filesystem::is_regular_file(f.path, ec)) {
        std::filesystem::remove(f.path, ec);
        std::fprintf(stderr, "navsim: %s; the file is removed\n", f.message.c_str());
    } else {
        std::fprintf(stderr, "navsim: %s\n", f.message.c_str());
    }
}

int run_rig(const Options &o, std::chrono::steady_clock::time_point wall_start)
{
    harness::RigConfig config = rig_config(o);
    std::optional<LogSource> log;
    if (!o.nmea.empty()) {
        // Opening a pipe waits for its writer: Ctrl-C still ends navsim here.
        log.emplace(o.nmea);
        config.next_epoch = [&log] { return log->next(); };
    }
    std::optional<emu::GdbServer> gdb;
    if (o.gdb_port) {
        gdb.emplace(static_cast<std::uint16_t>(*o.gdb_port));
        config.emulator.debugger = &*gdb;
        config.emulator.debugger_waits = !o.gdb_continue;
        std::fprintf(stderr, "navsim: gdb server on 127.0.0.1:%u%s; attach with: gdb-multiarch %s -ex 'target remote :%u'\n",
                     static_cast<unsigned>(gdb->port()), o.gdb_continue ? ", running" : ", waiting for a debugger",
                     config.image.c_str(), static_cast<unsigned>(gdb->port()));
    }
    harness::Rig rig(config);
    RunCheck check;
    check.listen(rig.reader());
    check.listen(rig.gps_line());
    harness::CourseProgress progress(rig.reader(), rig.chip().clock);
    rig.steering().on_burst([&check](const sim::SteeringController::Burst &b) { check.burst(b); });
    std::optional<CourseLog> course;
    if (rig.world()) course.emplace(rig, progress);

    // From here on a signal ends the run as --seconds would.
    Interrupts interrupts;
    if (log) log->wake_on(interrupts.fd());
    if (gdb) gdb->wake_on(interrupts.fd());
    Stopper stopper(o, rig, progress, course.has_value(), interrupts);
    // The live page's side of the run, or a pace alone.
    std::optional<live::RunHook> hook;
    if (o.serve || o.pace) hook.emplace(live::RunHook::Setup{o, rig, progress, check, o.serve ? live::run_channel() : -1});
    sim::StopRule rule = stopper.rule();
    if (hook) rule = hook->wrap(std::move(rule), stopper.reason);

    // The emulator's library sets a signal mask of its own.
    const harness::RunOutcome out = rig.run(rule, [&interrupts] { interrupts.block(); });
    if (!stopper.signal && (stopper.signal = interrupts.pending())) stopper.reason = signal_reason(stopper.signal);
    Ending e = take_outcome(o, rig, out, stopper);
    const sim::Picos end = rig.finish();
    if (course && !course->finish(o, end, stopper.out_of_time)) e.code = 1;
    std::string check_text;
    if (o.verify || o.faults() || (hook && hook->faults_switched())) {
        RunCheck::Figures f = check.finish(e.restarted, e.crashed);
        check_text = RunCheck::text(f);
        std::fputs(check_text.c_str(), stderr);
        if (!f.passed()) e.code = 1;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    tell_end(o, rig, stopper, progress, end, out.instructions, wall);
    if (log && !log->error().empty()) {
        std::fprintf(stderr, "navsim: %s\n", log->error().c_str());
        e.code = 1;
    }
    if (auto f = rig.output_failure()) {
        drop_failed_output(*f);
        e.code = 1;
    }
    const int code = stopper.signal ? 128 + stopper.signal : e.code;
    if (hook) hook->end({stopper.reason, course ? course->summary() : "", check_text, code, wall, end});
    return code;
}

}  // namespace

int run(const Options &o)
{
    auto wall_start = std::chrono::steady_clock::now();
    try {
        check_files(inputs(o), outputs(o));
        // With the page, this process serves it and starts the run in a
        // process of its own, anew at each restart from the page.
        if (o.serve && live::run_channel() < 0) {
            Interrupts interrupts;
            return live::serve({*o.serve, [&interrupts] { return interrupts.pending(); }});
        }
        return run_rig(o, wall_start);
    } catch (const FileError &e) {
        std::fprintf(stderr, "navsim: %s\n", e.what());
        return 1;
    } catch (const harness::RigError &e) {
        std::fprintf(stderr, "navsim: %s\n", e.what());
        return 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "navsim: simulation failed: %s\n", e.what());
        return 1;
    }
}

}  // namespace navsim
