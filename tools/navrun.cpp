#include "navrun.h"
#include "run_check.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "chip/board.h"
#include "contract.h"
#include "course_map.h"
#include "world/course.h"
#include "course_output.h"
#include "report.h"
#include "emulator.h"
#include "devices/gps_receiver.h"
#include "chip/host_cpu.h"
#include "devices/sensors.h"
#include "devices/steering.h"
#include "devices/terminal.h"
#include "trace/vcd.h"

extern int vnx_main();  // the firmware's main, host build

namespace navsim {

namespace {

struct RunError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw RunError("cannot read " + path);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw RunError("cannot read " + path);
    return s;
}

FILE *open_out(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) throw RunError("cannot write " + path);
    return f;
}

// Follows the report as it streams: counts the closed reports and keeps
// the waypoint index as soon as a report prints it.
class ReportWatcher {
public:
    explicit ReportWatcher(harness::ReportReader &reader) : reader_(reader)
    {
        reader.on_power_up([this](const harness::PowerUp &) {
            waypoint_ = distance_ = 0;
            if (++power_ups_ > 1 && on_restart) on_restart();
        });
        reader.on_report([this](const harness::Report &r) {
            waypoint_ = r.point_index.value_or(waypoint_);
            distance_ = r.distance.value_or(distance_);
            if (!r.complete) return;
            ++reports_;
            if (on_report) on_report();
        });
    }
    std::uint64_t reports() const { return reports_; }
    int waypoint() const { return reader_.current().point_index.value_or(waypoint_); }
    int distance() const { return distance_; }  // to the waypoint steered for in the last report
    std::function<void()> on_report, on_restart;

private:
    const harness::ReportReader &reader_;
    std::uint64_t reports_ = 0, power_ups_ = 0;
    int waypoint_ = 0, distance_ = 0;
};

constexpr sim::Picos kPump = sim::ms(10);
constexpr sim::Picos kVehicleStep = sim::ms(10);
constexpr sim::Picos kTrackEvery = sim::ms(500);
// The receiver starts sending a little after power-up, on an idle line.
constexpr sim::Picos kGpsStart = sim::ms(100);
// After the log, the firmware is taken to wait for more GPS input once its
// console has been silent this long: a report never pauses that long.
constexpr sim::Picos kWaitAtLogEnd = sim::ms(3000);
// A whole window of receive time-outs (256 x 0.5 s) and a report's worth
// more: after that silence no report can come any more.
constexpr sim::Picos kWholeSilentWindow = sim::ms(256 * 500 + 5000);

// Spurious pulses on the encoder line, shorter than a pass of the
// firmware's edge counter (two register reads): some fall between its
// samples and go unseen, a sampled one adds a cycle.
sim::Encoder::Glitches encoder_glitches(std::uint64_t seed)
{
    return {.per_second = 20, .min_width = sim::us(0.02), .max_width = sim::us(0.2), .seed = seed};
}

// Ctrl-C or a kill while a run is under way ends it as --seconds would, so
// that a long run still gives its summary and its check. The signals are
// taken through a descriptor, looked at now and then from the run's own
// stop test.
class Interrupts {
public:
    Interrupts()
    {
        sigemptyset(&mask_);
        sigaddset(&mask_, SIGINT);
        sigaddset(&mask_, SIGTERM);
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

constexpr sim::Picos kSignalCheckEvery = sim::ms(100);

}  // namespace

int run(const Options &o)
{
    Interrupts interrupts;
    auto wall_start = std::chrono::steady_clock::now();
    try {
        std::vector<std::string> epochs;
        if (!o.nmea.empty()) epochs = sim::GpsReceiver::split_epochs(read_file(o.nmea));

        std::unique_ptr<FILE, int (*)(FILE *)> console_file(nullptr, std::fclose);
        FILE *console = stdout;
        if (!o.console.empty()) {
            console_file.reset(open_out(o.console));
            console = console_file.get();
        }
        std::unique_ptr<FILE, int (*)(FILE *)> steering_file(nullptr, std::fclose);
        if (!o.steering.empty()) {
            steering_file.reset(open_out(o.steering));
            std::fputs("t_s,direction,frames,value,errors\n", steering_file.get());
        }

        sim::Board board;
        sim::Chip &chip = board.chip;
        std::unique_ptr<sim::LogicTrace> trace;
        if (!o.vcd.empty()) trace = std::make_unique<sim::LogicTrace>(o.vcd, sim::us(1));

        // Devices.
        sim::ConsoleTerminal terminal(chip);
        harness::ReportReader reader;
        RunCheck check;
        check.listen(reader);
        ReportWatcher watcher(reader);
        sim::Picos console_last = 0;
        terminal.on_byte([&](const sim::ConsoleTerminal::Byte &b) {
            console_last = b.end;
            std::fputc(b.value, console);
            reader.feed(static_cast<char>(b.value), b.end);
        });

        for (const auto &t : o.typed) terminal.send(t.text, static_cast<sim::Picos>(t.seconds * 1e12));

        // The course: the vehicle starts on waypoint 0 facing north.
        std::optional<sim::Vehicle> vehicle;
        if (o.course) {
            vehicle.emplace(sim::Vehicle::Config{.speed = o.speed, .max_turn_rate = o.turn_rate}, harness::waypoint_point(0),
                            0.0);
        }
        sim::Compass compass(o.heading);
        std::optional<std::pair<bool, int>> command;  // the last burst: direction, byte
        std::mt19937_64 rng(o.seed);
        std::normal_distribution<double> unit(0.0, 1.0);
        sim::GpsReceiver::Config gps_config;
        gps_config.continuous = o.gps_continuous;
        gps_config.rate_error_pct = o.gps_rate_error;
        gps_config.bit_error_rate = o.gps_bit_errors;
        gps_config.garbage = o.gps_garbage;
        gps_config.silent = o.gps_silent;
        gps_config.seed = o.seed;
        for (const auto &d : o.gps_dropouts) {
            gps_config.dropouts.push_back(
                {static_cast<sim::Picos>(d.start * 1e12), static_cast<sim::Picos>(d.seconds * 1e12)});
        }
        // A compass that is missing or stuck does not follow the vehicle.
        const bool compass_follows = o.heading && !o.compass_stuck;
        const sim::Geo map = harness::course_map();
        sim::GpsReceiver gps(
            chip.clock, gps_config,
            [&](std::uint64_t k, sim::Picos t) -> std::optional<std::string> {
                if (vehicle) {
                    // The world is sampled on the receiver's epoch: the rover
                    // takes up the last command then, and the compass shows
                    // the heading of that instant until the next one. So the
                    // pose never depends on how long the firmware took over
                    // a cycle, and both builds see the same world.
                    if (command) vehicle->command(command->first, harness::steering_share(command->second));
                    if (compass_follows) compass.set_heading(vehicle->heading() + o.compass_noise * unit(rng), t);
                    sim::Point p = vehicle->position();
                    p.north += o.gps_noise * unit(rng);
                    p.west += o.gps_noise * unit(rng);
                    return sim::nmea_epoch(map, p, sim::to_seconds(t), vehicle->heading(), vehicle->config().speed);
                }
                if (k >= epochs.size()) return std::nullopt;
                return epochs[k];
            });
        board.attach(0, gps.source());
        board.attach(6, compass.source());
        sim::Encoder encoder(o.encoder_hz);
        if (o.encoder_noise) encoder.set_glitches(encoder_glitches(o.seed));
        board.attach(8, encoder.source());
        sim::SteeringController steering(chip, sim::Board::port_bit(3), sim::Board::port_bit(4));
        steering.on_burst([&](const sim::SteeringController::Burst &b) {
            check.burst(b);
            if (vehicle) command = {b.direction, b.common};
            if (!steering_file) return;
            std::fprintf(steering_file.get(), "%.6f,%d,%d,%d,%d\n", sim::to_seconds(b.start), b.direction ? 1 : 0,
                         b.frames, b.value, b.errors);
        });

        sim::LogicTrace::Signal compass_sig = 0, encoder_sig = 0;
        if (trace) {
            gps.transmitter().on_edge(trace->sink(trace->add_signal("gps_rx", true)));
            trace->trace_output(chip.gpio, sim::Board::port_bit(3), trace->add_signal("steer_tx", false));
            trace->trace_output(chip.gpio, sim::Board::port_bit(4), trace->add_signal("steer_dir", false));
            compass_sig = trace->add_signal("compass", false);
            encoder_sig = trace->add_signal("encoder", false);
            trace->trace_output(chip.gpio, sim::Board::kConsoleTxBit, trace->add_signal("console_tx", true));
        }

        // Housekeeping at a steady pace: bursts closed, input edges traced,
        // the trace written up to a time no change can precede any more.
        sim::Picos pumped = 0;
        // The input lines whose levels are functions of time, traced up to t.
        auto trace_inputs = [&](sim::Picos t) {
            compass.edges(pumped, t, [&](sim::Picos at, bool v) { trace->change(compass_sig, at, v); });
            encoder.edges(pumped, t, [&](sim::Picos at, bool v) { trace->change(encoder_sig, at, v); });
            trace->flush_until(t);
        };
        std::function<void(sim::Picos)> pump = [&](sim::Picos due) {
            steering.flush(due);
            if (trace) trace_inputs(due);
            pumped = due;
            chip.clock.schedule(due + kPump, pump);
        };
        chip.clock.schedule(kPump, pump);

        gps.start(kGpsStart);

        // The vehicle moves in small steps; its sensors follow its pose.
        std::vector<navsim::TrackSample> track, report_marks;
        std::vector<std::pair<double, int>> advances;  // (time, waypoint passed)
        bool course_done = false, out_of_time = false;
        std::function<void(sim::Picos)> step;
        int last_index = 0;  // waypoint index of the report before
        std::size_t pass_start = 0;  // first track sample since the last power-up
        if (vehicle) {
            encoder.set_frequency(vehicle->config().speed * o.encoder_per_metre, 0);
            step = [&](sim::Picos due) {
                vehicle->step(sim::to_seconds(kVehicleStep));
                if (due % kTrackEvery < kVehicleStep) {
                    track.push_back({sim::to_seconds(due), vehicle->position(), watcher.waypoint()});
                }
                chip.clock.schedule(due + kVehicleStep, step);
            };
            if (compass_follows) compass.set_heading(vehicle->heading(), 0);
            chip.clock.schedule(kVehicleStep, step);
            watcher.on_report = [&] {
                double t = sim::to_seconds(chip.clock.now());
                report_marks.push_back({t, vehicle->position(), watcher.waypoint()});
                // The report's distance is to the waypoint steered for before
                // this pass: inside the radius at the last one, the course is
                // done (the index holds there).
                const int last = harness::kLastWaypoint;
                if (!course_done && last_index == last && watcher.distance() < harness::kArrivalUnits) {
                    advances.emplace_back(t, last);
                    course_done = true;
                }
                for (int i = last_index; i < watcher.waypoint(); ++i) advances.emplace_back(t, i);
                last_index = std::max(last_index, watcher.waypoint());
            };
            // A restart begins the course again, as a power-up does: the
            // summary tells of the pass since the last one.
            watcher.on_restart = [&] {
                std::fprintf(stderr, "navsim: the firmware restarted at %.1f s; the course starts again from waypoint 0\n",
                             sim::to_seconds(chip.clock.now()));
                last_index = 0;
                advances.clear();
                pass_start = track.size();
            };
        }

        std::uint64_t last_progress = 0;
        std::string stop_reason;
        int signal_taken = 0;
        sim::Picos next_signal_check = 0;
        // Asked after every event and at the deadline it declares: the
        // time limits, the log's quiet end and a look for signals.
        const sim::Picos seconds_at = o.seconds ? static_cast<sim::Picos>(*o.seconds * 1e12) : sim::kNever;
        const sim::Picos max_at = static_cast<sim::Picos>(o.max_seconds * 1e12);
        auto quiet_end = [&] {
            // Asked for a number of reports, the run waits out the window
            // in progress, which may still hold the last sentences.
            sim::Picos quiet_for = o.cycles ? kWholeSilentWindow : kWaitAtLogEnd;
            return std::max(gps.finished_at(), console_last) + quiet_for;
        };
        auto should_stop = [&] {
            sim::Picos now = chip.clock.now();
            if (now >= next_signal_check) {
                next_signal_check = now + kSignalCheckEvery;
                signal_taken = interrupts.pending();
            }
            if (!o.quiet && watcher.reports() != last_progress) {
                last_progress = watcher.reports();
                std::fprintf(stderr, "navsim: report %llu, waypoint index %d, %.1f s\n",
                             static_cast<unsigned long long>(last_progress), watcher.waypoint(), sim::to_seconds(now));
            }
            if (signal_taken) {
                stop_reason = signal_taken == SIGINT ? "interrupted" : "terminated";
            } else if (course_done && !o.soak) {
                stop_reason = "course done";
            } else if (vehicle && !course_done && now >= max_at) {
                stop_reason = "the course was not finished within --max-seconds";
                out_of_time = true;
            } else if (o.cycles && watcher.reports() >= *o.cycles) {
                stop_reason = "cycles done";
            } else if (now >= seconds_at) {
                stop_reason = "time is up";
            } else if (gps.exhausted() && now >= quiet_end()) {
                stop_reason = o.nmea.empty() ? "no GPS input" : "end of the log";
            }
            return !stop_reason.empty();
        };
        auto stop_deadline = [&] {
            sim::Picos d = std::min(next_signal_check, seconds_at);
            if (vehicle && !course_done) d = std::min(d, max_at);
            if (gps.exhausted()) d = std::min(d, quiet_end());
            return d;
        };
        const sim::StopRule stop_rule(should_stop, stop_deadline);

        int code = 0;
        bool restarted = false, crashed = false;
        std::uint64_t instructions = 0;
        std::function<void()> jumped_note;
        if (o.arm) {
            emu::Emulator::Options eo;
            eo.strict = o.strict;
            for (const auto &i : o.inject) {
                static const std::map<std::string, emu::Inject> kinds = {
                    {"undef", emu::Inject::Undef},   {"swi", emu::Inject::Swi}, {"pabort", emu::Inject::PAbort},
                    {"dabort", emu::Inject::DAbort}, {"spurious-irq", emu::Inject::SpuriousIrq}};
                eo.inject.push_back({kinds.at(i.kind), static_cast<sim::Picos>(i.seconds * 1e12)});
            }
            std::sort(eo.inject.begin(), eo.inject.end(), [](auto &a, auto &b) { return a.at < b.at; });
            emu::FlashImage image;
            try {
                image = emu::load_image(o.image.empty() ? std::string(VNX_DEFAULT_IMAGE) : o.image,
                                        emu::Emulator::kFlashSize);
            } catch (const std::runtime_error &e) {
                throw RunError(e.what());
            }
            emu::Emulator emulator(chip, std::move(image), eo);
            emulator.set_warp(!o.exact);
            interrupts.block();  // the emulator's library sets a signal mask of its own
            std::string why = emulator.run(stop_rule);
            crashed = stop_reason.empty() || emulator.failed();  // it ended for its own reasons
            if (stop_reason.empty()) stop_reason = why;
            if (emulator.failed()) code = 1;
            instructions = emulator.instructions();
            if (!o.quiet && !o.exact) {
                std::fprintf(stderr, "navsim: time jumped over %.2f %% of the instructions (%llu executed, %llu poll passes "
                                     "worked out)\n",
                             100.0 * static_cast<double>(emulator.instructions_skipped()) /
                                 static_cast<double>(std::max<std::uint64_t>(1, instructions)),
                             static_cast<unsigned long long>(instructions - emulator.instructions_skipped()),
                             static_cast<unsigned long long>(emulator.evaluations()));
            }
            for (const auto &s : emulator.stack_use()) {
                std::fprintf(stderr, "navsim: %s stack: deepest use %u of %u bytes\n", s.mode.c_str(), s.deepest,
                             s.size);
            }
        } else {
            sim::HostCpu cpu(chip);
            cpu.stop_when(stop_rule);
            if (!o.quiet && !o.exact) {
                // Told at the end, however the run ends.
                jumped_note = [&chip] {
                    std::fprintf(stderr, "navsim: time jumped over %.2f %% of the register reads (%llu made)\n",
                                 100.0 * static_cast<double>(chip.skipped_reads()) /
                                     static_cast<double>(std::max<std::uint64_t>(1, chip.bus_accesses())),
                                 static_cast<unsigned long long>(chip.bus_accesses() - chip.skipped_reads()));
                };
            }
            cpu.set_warp(!o.exact);
            try {
                vnx_main();
            } catch (const sim::RunStopped &) {
            } catch (const sim::FirmwareHalted &e) {
                stop_reason = "firmware halted in an exception handler";
                crashed = true;
            } catch (const sim::FirmwareRestart &e) {
                std::fprintf(stderr, "navsim: the firmware jumped to the reset vector, which the host build cannot "
                                     "follow; use --target arm\n");
                stop_reason = "firmware restart";
                restarted = true;
                code = 1;
            }
        }

        if (jumped_note) jumped_note();
        // Bytes the firmware handed to the UART before it stopped still go out.
        for (int i = 0; i < 1000 && !chip.uart0.tx_idle(); ++i) chip.clock.advance(chip.clock.cclk_hz() / 10000);
        sim::Picos end = chip.clock.now();
        reader.finish(end);
        steering.flush(end + sim::SteeringController::kBurstGap + 1);
        if (trace) {
            trace_inputs(end);
            trace->close();
        }
        std::fflush(console);
        if (vehicle) {
            track.push_back({sim::to_seconds(end), vehicle->position(), watcher.waypoint()});
            std::vector<navsim::TrackSample> pass(track.begin() + static_cast<std::ptrdiff_t>(pass_start), track.end());
            auto summary = navsim::summarize(pass, advances, vehicle->distance(), course_done);
            std::fputs(navsim::summary_text(summary).c_str(), stderr);
            if (!o.track.empty()) {
                navsim::write_svg(o.track, track, report_marks, summary);
                std::fprintf(stderr, "navsim: track picture in %s\n", o.track.c_str());
            }
            if (!o.gpx.empty()) navsim::write_gpx(o.gpx, track);
            if (!course_done && out_of_time) {
                std::fprintf(stderr, "navsim: the course was not finished within %.0f simulated s\n", o.max_seconds);
                code = 1;
            }
        }
        if (o.verify || o.faults()) {
            RunCheck::Figures f = check.finish(gps, restarted, crashed);
            std::fputs(RunCheck::text(f).c_str(), stderr);
            if (!f.passed()) code = 1;
        }
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        std::fprintf(stderr, "navsim: %s: %llu reports, waypoint index %d, %.1f simulated s in %.1f s\n",
                     stop_reason.c_str(), static_cast<unsigned long long>(watcher.reports()), watcher.waypoint(),
                     sim::to_seconds(end), wall);
        // The work done, the same whether time jumped over the waits or not.
        if (o.arm) {
            std::fprintf(stderr, "navsim: %llu instructions, %llu register accesses\n",
                         static_cast<unsigned long long>(instructions),
                         static_cast<unsigned long long>(chip.bus_accesses()));
        } else {
            std::fprintf(stderr, "navsim: %llu register accesses\n", static_cast<unsigned long long>(chip.bus_accesses()));
        }
        return signal_taken ? 128 + signal_taken : code;
    } catch (const RunError &e) {
        std::fprintf(stderr, "navsim: %s\n", e.what());
        return 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "navsim: simulation failed: %s\n", e.what());
        return 1;
    }
}

}  // namespace navsim
