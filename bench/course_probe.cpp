// The default course, driven by the host build or by the flash image on the
// emulator, with probes navsim does not have: the cost of every guidance
// computation (crossTrack, timed from its entry to its return on the
// emulator), the edges of the steering data line at picosecond resolution,
// optional console input all the way, and the stack use at the end.
//
// Usage: course_probe [--target host|arm] [--image ELF] [--console-input]
//                     [--seconds S] [--max-seconds S]
// Prints "name value" lines on stdout; progress goes to stderr.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "course_progress.h"
#include "emulator.h"
#include "rig.h"
#include "wiring.h"

namespace {

// Edges of an 8N2 line, each against the ideal time of its bit counted from
// the leading edge of its frame's start bit, for a bit of `bit_us`.
class EdgeTiming {
public:
    explicit EdgeTiming(double bit_us) : bit_ps_(bit_us * 1e6) {}
    void edge(sim::Picos t, bool level)
    {
        if (in_frame_ && static_cast<double>(t - start_) > 10.5 * bit_ps_) in_frame_ = false;
        if (!in_frame_) {
            if (!level && idle_) {
                in_frame_ = true;
                start_ = t;
                ++frames_;
            }
            idle_ = level;
            return;
        }
        double since = static_cast<double>(t - start_);
        double dev = since - std::round(since / bit_ps_) * bit_ps_;
        worst_ = std::max(worst_, std::fabs(dev));
        ++edges_;
        idle_ = level;
    }
    double worst_us() const { return worst_ / 1e6; }
    std::uint64_t frames() const { return frames_; }
    std::uint64_t edges() const { return edges_; }

private:
    double bit_ps_;
    bool idle_ = false;  // the line rests low until the first frame
    bool in_frame_ = false;
    sim::Picos start_ = 0;
    double worst_ = 0;
    std::uint64_t frames_ = 0, edges_ = 0;
};

struct Stats {
    std::vector<std::uint64_t> v;
    void add(std::uint64_t x) { v.push_back(x); }
    void print(const char *name) const
    {
        if (v.empty()) {
            std::printf("%s_calls 0\n", name);
            return;
        }
        auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        double sum = 0;
        for (auto x : v) sum += static_cast<double>(x);
        std::printf("%s_calls %zu\n%s_min_cycles %llu\n%s_max_cycles %llu\n%s_mean_cycles %.1f\n", name, v.size(), name,
                    static_cast<unsigned long long>(*lo), name, static_cast<unsigned long long>(*hi), name,
                    sum / static_cast<double>(v.size()));
    }
};

int usage()
{
    std::fprintf(stderr, "usage: course_probe [--target host|arm] [--image ELF] [--console-input] [--seconds S] "
                         "[--max-seconds S]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    bool arm = false, console_input = false;
    std::string image_path = VNX_DEFAULT_IMAGE;
    std::optional<double> seconds;
    double max_seconds = 3600;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--target" && v) {
            arm = std::string(v) == "arm";
            if (!arm && std::string(v) != "host") return usage();
            ++i;
        } else if (a == "--image" && v) {
            image_path = v;
            arm = true;
            ++i;
        } else if (a == "--console-input") {
            console_input = true;
        } else if (a == "--seconds" && v) {
            seconds = std::atof(v);
            ++i;
        } else if (a == "--max-seconds" && v) {
            max_seconds = std::atof(v);
            ++i;
        } else {
            return usage();
        }
    }
    auto wall_start = std::chrono::steady_clock::now();

    // The world as navsim builds it for the course: the rover starts on
    // waypoint 0 facing north and takes up each steering burst at the next
    // GPS epoch.
    harness::RigConfig config;
    config.world = harness::World::Config{};
    config.arm = arm;
    config.image = image_path;
    Stats cross_track;
    if (arm) {
        try {
            config.part = &harness::image_part(image_path);
            config.emulator.timed_functions = {emu::load_image(image_path, emu::Emulator::kFlashSize).function("crossTrack")};
        } catch (const std::exception &e) {
            std::fprintf(stderr, "course_probe: %s\n", e.what());
            return 1;
        }
        config.emulator.on_return = [&](const emu::CallTiming &t) { cross_track.add(t.cycles); };
    }
    harness::Rig rig(config);
    sim::Chip &chip = rig.chip();
    harness::CourseProgress progress(rig.reader(), chip.clock, rig.course().last());

    EdgeTiming nominal(1e6 / 9600), grid(104);
    const unsigned steer_bit = harness::wiring::port_bit(harness::wiring::kSteeringData);
    chip.gpio.observe([&](unsigned bit, bool level, sim::Picos t) {
        if (bit != steer_bit) return;
        nominal.edge(t, level);
        grid.edge(t, level);
    });

    // Console input: a continuous 19200-baud stream, topped up every 100 ms.
    std::uint64_t console_sent = 0;
    std::function<void(sim::Picos)> type = [&](sim::Picos due) {
        std::string chunk = "console input keeps the receive interrupt busy all the way round the course\r\n";
        while (rig.terminal().send_idle_at() < due + sim::ms(200)) {
            rig.terminal().send(chunk, due);
            console_sent += chunk.size();
        }
        chip.clock.schedule(due + sim::ms(100), type);
    };
    if (console_input) chip.clock.schedule(sim::ms(50), type);

    std::uint64_t shown = 0;
    std::string why;
    auto stop = [&] {
        sim::Picos now = chip.clock.now();
        if (progress.reports() != shown && progress.reports() % 20 == 0) {
            shown = progress.reports();
            std::fprintf(stderr, "course_probe %s: report %llu, waypoint %d, %.0f s\n", arm ? "arm" : "host",
                         static_cast<unsigned long long>(shown), progress.waypoint(), sim::to_seconds(now));
        }
        if (progress.done()) why = "course done";
        else if (seconds && sim::to_seconds(now) >= *seconds) why = "time is up";
        else if (sim::to_seconds(now) >= max_seconds) why = "course not finished";
        return !why.empty();
    };
    // Between events only the time limits can end the run.
    const sim::StopRule stop_rule(stop, [&] {
        return static_cast<sim::Picos>(std::min(seconds.value_or(max_seconds), max_seconds) * 1e12);
    });

    std::vector<emu::StackUse> stacks;
    try {
        harness::RunOutcome out = rig.run(stop_rule);
        if (out.halted || out.restarted) throw std::runtime_error("the firmware stopped in an exception");
        if (why.empty()) why = out.emulator_end;
        stacks = out.stacks;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "course_probe: %s\n", e.what());
        return 1;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    double sim_s = sim::to_seconds(chip.clock.now());
    std::printf("target %s\nend %s\ncourse_done %d\nreports %llu\nwaypoint %d\nsim_seconds %.3f\nwall_seconds %.3f\n",
                arm ? "arm" : "host", why.c_str(), progress.done() ? 1 : 0,
                static_cast<unsigned long long>(progress.reports()), progress.waypoint(), sim_s, wall);
    std::printf("console_input_bytes %llu\n", static_cast<unsigned long long>(console_sent));
    std::printf("steer_frames %llu\nsteer_edges %llu\nsteer_edge_dev_nominal_us %.3f\nsteer_edge_dev_104us_us %.3f\n",
                static_cast<unsigned long long>(nominal.frames()), static_cast<unsigned long long>(nominal.edges()),
                nominal.worst_us(), grid.worst_us());
    if (arm) cross_track.print("crosstrack");
    for (const auto &s : stacks) std::printf("stack %s %u %u\n", s.mode.c_str(), s.deepest, s.size);
    return why == "course not finished" ? 1 : 0;
}
