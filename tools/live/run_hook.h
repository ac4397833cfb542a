// A run's side of the live page: it keeps the run at its pace, takes the
// page's controls (pause, pace, restart, faults for a while) and sends the
// page what it shows, all from the run's stop rule, which the processor
// models ask at the deadline it declares. Without a channel it only paces.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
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

#include <nlohmann/json_fwd.hpp>

#include "faults.h"

namespace harness {
class CourseProgress;
class Rig;
class RunCheck;
struct RunEnd;
struct Scenario;
}  // namespace harness

namespace live {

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
    nlohmann::ordered_json json(const char *name, sim::Picos from, sim::Picos to) const;

private:
    static constexpr sim::Picos kKeep = sim::ms(3000);
    std::deque<std::pair<sim::Picos, bool>> changes_;
    bool before_;  // the level before the first change kept
};

class RunHook {
public:
    struct Setup {
        const harness::Scenario &scenario;
        harness::Rig &rig;
        harness::CourseProgress &progress;
        harness::RunCheck &check;
        int channel;                        // to the server; -1: pace only
        std::optional<double> pace;         // as asked; infinity: as fast as it goes
        bool serving = false;               // the page is served (its default pace is 1)
        std::function<int()> pending_signal;  // a signal that ends the run, paused or not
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

    void end(const harness::RunEnd &e);

private:
    struct Active {
        harness::FaultSetting setting;
        sim::Picos until;
    };

    bool stop();
    sim::Picos deadline() const;
    void look(sim::Picos now);
    void take_controls(bool wait);
    void apply(const Control &c, sim::Picos now);
    void switch_on(const Control &c, sim::Picos now);
    void switch_off(harness::FaultId f, sim::Picos now);
    void compass_follows();
    void publish(sim::Picos now, std::chrono::steady_clock::time_point wall);
    void send(const char *kind, const std::string &json);
    void hello();
    nlohmann::ordered_json state_json(sim::Picos now);
    nlohmann::ordered_json pins_json(sim::Picos now);
    nlohmann::ordered_json report_json() const;
    bool faults_on() const;

    const harness::Scenario &o_;
    harness::Rig &rig_;
    harness::CourseProgress &progress_;
    harness::RunCheck &check_;
    int channel_;
    std::function<int()> pending_signal_;
    sim::Geo map_;

    sim::StopRule inner_;
    std::string *reason_ = nullptr;
    Pacer pacer_;
    sim::Picos next_look_ = 0;
    bool paused_ = false, restart_ = false, lost_ = false, signalled_ = false;
    std::string inbox_;

    std::vector<Active> active_;
    bool faults_switched_ = false;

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
