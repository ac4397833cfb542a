// A run's side of the live page: it keeps the run at its pace, takes the
// page's controls (pause, pace, restart, faults for a while) and sends the
// page what it shows, all from the run's stop rule, which the processor
// models ask at the deadline it declares. Without a channel it only paces.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chip/stop_rule.h"
#include "control.h"
#include "devices/steering.h"
#include "pacer.h"
#include "report.h"
#include "track_frames.h"
#include "world/course.h"

namespace harness {
class CourseProgress;
class Rig;
}  // namespace harness
namespace navsim {
struct Options;
class RunCheck;
}  // namespace navsim

namespace live {

class Json;

// When this process is a run that the live page's server started: the
// descriptor of its channel to the server; else -1.
int run_channel();

// The recent changes of one line, for the page's strip of the pins.
class PinLine {
public:
    explicit PinLine(bool initial) : before_(initial) {}
    // Changes come in time order; those long before the newest are let go.
    void add(sim::Picos t, bool level);
    // The level at `from` and the changes in (from, to], in µs after `from`.
    void json(Json &j, const char *name, sim::Picos from, sim::Picos to) const;

private:
    static constexpr sim::Picos kKeep = sim::ms(3000);
    std::deque<std::pair<sim::Picos, bool>> changes_;
    bool before_;  // the level before the first change kept
};

class RunHook {
public:
    struct Setup {
        const navsim::Options &options;
        harness::Rig &rig;
        harness::CourseProgress &progress;
        navsim::RunCheck &check;
        int channel;  // to the server; -1: pace only
    };
    // Simulated time the pins strip shows.
    static constexpr sim::Picos kPinWindow = sim::ms(1000);
    static constexpr std::chrono::milliseconds kFrameEvery{100};

    explicit RunHook(const Setup &setup);
    RunHook(const RunHook &) = delete;
    RunHook &operator=(const RunHook &) = delete;

    // The run's rule with the hook folded in; `reason` is told why when it
    // is the hook that ends the run (a restart, the server gone).
    sim::StopRule wrap(sim::StopRule inner, std::string &reason);
    // A fault came on from the page during the run.
    bool faults_switched() const { return faults_switched_; }

    struct End {
        std::string reason, summary, check;
        int code = 0;
        double wall_s = 0;
        sim::Picos at = 0;
    };
    void end(const End &e);

private:
    struct Active {
        Fault fault;
        sim::Picos until;
    };

    bool stop();
    sim::Picos deadline() const;
    void look(sim::Picos now);
    void take_controls(bool wait);
    void apply(const Control &c, sim::Picos now);
    void switch_on(const Control &c, sim::Picos now);
    void switch_off(Fault f, sim::Picos now);
    void compass_follows();
    void publish(sim::Picos now, std::chrono::steady_clock::time_point wall);
    void send(const char *kind, const std::string &json);
    void hello();
    void state_json(Json &j, sim::Picos now);
    void pins_json(Json &j, sim::Picos now);
    void check_json(Json &j);
    void report_json(Json &j) const;
    bool faults_on() const;

    const navsim::Options &o_;
    harness::Rig &rig_;
    harness::CourseProgress &progress_;
    navsim::RunCheck &check_;
    int channel_;
    sim::Geo map_;

    sim::StopRule inner_;
    std::string *reason_ = nullptr;
    Pacer pacer_;
    sim::Picos next_look_ = 0;
    bool paused_ = false, restart_ = false, lost_ = false;
    std::string inbox_;

    std::vector<Active> active_;
    bool faults_switched_ = false;
    std::optional<int> compass_before_;  // what the compass showed before it went missing

    std::chrono::steady_clock::time_point next_frame_{};
    std::chrono::steady_clock::time_point rate_wall_{};
    sim::Picos rate_sim_ = 0;
    double rate_ = 0;

    std::string console_;  // since the last frame
    TrackFrames frames_;  // the track and the bursts
    std::optional<harness::Report> report_;
    PinLine gps_{true}, steer_data_{false}, steer_dir_{false};
};

}  // namespace live
