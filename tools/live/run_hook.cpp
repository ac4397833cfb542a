#include "run_hook.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "course_map.h"
#include "course_progress.h"
#include "feed.h"
#include "json.h"
#include "navrun.h"
#include "rig.h"
#include "run_check.h"
#include "wiring.h"

namespace live {

namespace {

constexpr sim::Picos kTrackEvery = sim::ms(500);
constexpr std::chrono::milliseconds kPausedLook{200};

sim::Picos picos(double seconds) { return static_cast<sim::Picos>(seconds * 1e12); }

std::optional<double> first_pace(const navsim::Options &o)
{
    if (o.pace) return std::isfinite(*o.pace) ? std::optional<double>(*o.pace) : std::nullopt;
    return o.serve ? std::optional<double>(1.0) : std::nullopt;
}

void point_json(Json &j, const sim::Point &p) { j.begin_array().value(p.north, 2).value(p.west, 2).end_array(); }

}  // namespace

int run_channel()
{
    const char *fd = std::getenv("VNX_LIVE_FD");
    if (!fd || !*fd) return -1;
    char *end = nullptr;
    long v = std::strtol(fd, &end, 10);
    return *end == '\0' && v >= 0 ? static_cast<int>(v) : -1;
}

void PinLine::add(sim::Picos t, bool level)
{
    const bool last = changes_.empty() ? before_ : changes_.back().second;
    if (level == last) return;
    changes_.emplace_back(t, level);
    while (!changes_.empty() && changes_.front().first + kKeep < t) {
        before_ = changes_.front().second;
        changes_.pop_front();
    }
}

void PinLine::json(Json &j, const char *name, sim::Picos from, sim::Picos to) const
{
    bool level = before_;
    auto it = changes_.begin();
    for (; it != changes_.end() && it->first <= from; ++it) level = it->second;
    j.begin_object().member("name", name).member("v0", level).key("e").begin_array();
    for (; it != changes_.end() && it->first <= to; ++it) j.value(static_cast<long long>((it->first - from) / 1000000));
    j.end_array().end_object();
}

RunHook::RunHook(const Setup &s)
    : o_(s.options), rig_(s.rig), progress_(s.progress), check_(s.check), channel_(s.channel),
      map_(harness::course_map()), pacer_(first_pace(s.options))
{
    if (channel_ < 0) return;
    rig_.terminal().on_byte([this](const sim::ConsoleTerminal::Byte &b) { console_ += static_cast<char>(b.value); });
    rig_.reader().on_report([this](const harness::Report &r) {
        if (!r.complete) return;
        report_ = r;
        if (!rig_.world() && r.x && r.y) frames_.point(sim::to_seconds(r.end), map_.from_values(*r.x, *r.y));
    });
    rig_.steering().on_burst([this](const sim::SteeringController::Burst &b) { frames_.burst(b); });
    if (rig_.world()) {
        rig_.on_step([this](sim::Picos due) {
            if (due % kTrackEvery < harness::Rig::kVehicleStep) {
                frames_.point(sim::to_seconds(due), rig_.world()->vehicle().position());
            }
        });
    }
    rig_.gps().transmitter().on_edge([this](sim::Picos t, bool v) { gps_.add(t, v); });
    const unsigned data = harness::wiring::port_bit(harness::wiring::kSteeringData);
    const unsigned dir = harness::wiring::port_bit(harness::wiring::kSteeringDirection);
    rig_.chip().gpio.observe([this, data, dir](unsigned bit, bool level, sim::Picos t) {
        if (bit == data) steer_data_.add(t, level);
        if (bit == dir) steer_dir_.add(t, level);
    });
    hello();
}

sim::StopRule RunHook::wrap(sim::StopRule inner, std::string &reason)
{
    inner_ = std::move(inner);
    reason_ = &reason;
    return {[this] { return stop(); }, [this] { return deadline(); }};
}

bool RunHook::stop()
{
    const sim::Picos now = rig_.chip().clock.now();
    if (now >= next_look_) look(now);
    if (inner_.stop && inner_.stop()) return true;
    if (restart_ || lost_) {
        *reason_ = restart_ ? "restart from the live page" : "the live page's server went away";
        return true;
    }
    return false;
}

sim::Picos RunHook::deadline() const
{
    sim::Picos d = next_look_;
    if (inner_.stop) d = std::min(d, inner_.deadline ? inner_.deadline() : rig_.chip().clock.now());
    for (const Active &a : active_) d = std::min(d, a.until);
    return d;
}

void RunHook::look(sim::Picos now)
{
    using std::chrono::steady_clock;
    take_controls(false);
    for (std::size_t i = 0; i < active_.size();) {
        if (now >= active_[i].until) {
            const Fault f = active_[i].fault;
            active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
            switch_off(f, now);
        } else {
            ++i;
        }
    }
    if (paused_) {
        while (paused_ && !restart_ && !lost_) {
            publish(now, steady_clock::now());
            take_controls(true);
        }
        pacer_.restart(now, steady_clock::now());
    }
    if (auto w = pacer_.wait(now, steady_clock::now()); w.count() > 0) std::this_thread::sleep_for(w);
    const auto wall = steady_clock::now();
    if (channel_ >= 0 && wall >= next_frame_) {
        publish(now, wall);
        next_frame_ = wall + kFrameEvery;
    }
    next_look_ = now + pacer_.step();
}

void RunHook::take_controls(bool wait)
{
    if (channel_ < 0 || lost_) return;
    if (wait) {
        pollfd p{channel_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kPausedLook.count())) <= 0) return;
    }
    char buf[1024];
    for (;;) {
        ssize_t n = ::recv(channel_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            inbox_.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) lost_ = true;
        break;
    }
    const sim::Picos now = rig_.chip().clock.now();
    for (std::size_t nl; (nl = inbox_.find('\n')) != std::string::npos;) {
        if (auto c = Control::from_line(std::string_view(inbox_).substr(0, nl))) apply(*c, now);
        inbox_.erase(0, nl + 1);
    }
}

void RunHook::apply(const Control &c, sim::Picos now)
{
    const auto wall = std::chrono::steady_clock::now();
    switch (c.kind) {
    case Control::Kind::Pause: paused_ = true; break;
    case Control::Kind::Resume: paused_ = false; break;
    case Control::Kind::Restart: restart_ = true; break;
    case Control::Kind::SetPace: pacer_.set_pace(c.pace, now, wall); break;
    case Control::Kind::SwitchOn: switch_on(c, now); break;
    }
    // The page sees what it asked for at once.
    next_frame_ = {};
}

// A fault holds from now; the devices take it from their next change that
// is not settled yet (the line from its next handover, the compass from
// its next period), so nothing a processor model was told stays wrong.
void RunHook::switch_on(const Control &c, sim::Picos now)
{
    const sim::Picos until = now + picos(c.seconds);
    auto same = std::find_if(active_.begin(), active_.end(), [&](const Active &a) { return a.fault == c.fault; });
    const bool was_on = same != active_.end();
    if (was_on) {
        same->until = std::max(same->until, until);
    } else {
        active_.push_back({c.fault, until});
    }
    faults_switched_ = true;
    char what[160];
    std::snprintf(what, sizeof what, "%s from %.1f s for %.1f s", std::string(fault_title(c.fault)).c_str(),
                  sim::to_seconds(now), c.seconds);
    std::string text = what;
    if (c.fault == Fault::GpsBitErrors) {
        std::snprintf(what, sizeof what, " (each bit with probability %g)", c.rate);
        text += what;
    }
    check_.note_fault(text);
    sim::NoisyLine &line = rig_.gps_line();
    sim::Compass &compass = rig_.compass();
    const sim::Picos next_period = (now / sim::Compass::kPeriod + 1) * sim::Compass::kPeriod;
    switch (c.fault) {
    case Fault::GpsDropout: line.add_dropout({now, until - now}); break;
    case Fault::GpsBitErrors: line.set_bit_error_rate(c.rate); break;
    case Fault::GpsGarbage: line.set_garbage(true); break;
    case Fault::CompassStuck: break;
    case Fault::NoCompass:
        if (!was_on) compass_before_ = compass.heading();
        compass.set_heading(std::nullopt, next_period);
        break;
    }
    compass_follows();
}

void RunHook::switch_off(Fault f, sim::Picos now)
{
    sim::NoisyLine &line = rig_.gps_line();
    switch (f) {
    case Fault::GpsDropout: break;  // its stretch ends by itself
    case Fault::GpsBitErrors: line.set_bit_error_rate(o_.gps_bit_errors); break;
    case Fault::GpsGarbage: line.set_garbage(o_.gps_garbage); break;
    case Fault::CompassStuck: break;
    case Fault::NoCompass: {
        const sim::Picos next_period = (now / sim::Compass::kPeriod + 1) * sim::Compass::kPeriod;
        std::optional<double> h;
        if (compass_before_) h = *compass_before_;
        rig_.compass().set_heading(h, next_period);
        break;
    }
    }
    compass_follows();
}

void RunHook::compass_follows()
{
    if (harness::World *w = rig_.world()) {
        w->follow_compass(std::none_of(active_.begin(), active_.end(), [](const Active &a) {
            return a.fault == Fault::CompassStuck || a.fault == Fault::NoCompass;
        }));
    }
}

bool RunHook::faults_on() const { return o_.faults() || faults_switched_; }

void RunHook::send(const char *kind, const std::string &json)
{
    if (channel_ < 0 || lost_) return;
    std::string line = kind;
    line += ' ';
    line += json;
    line += '\n';
    for (std::size_t sent = 0; sent < line.size();) {
        ssize_t n = ::send(channel_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            lost_ = true;
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

void RunHook::hello()
{
    Json j;
    j.begin_object();
    j.member("target", o_.arm ? "arm" : "host");
    j.member("source", o_.course ? std::string("course") : "log " + o_.nmea);
    j.member("course", rig_.world() != nullptr);
    j.member("radius_north", harness::arrival_radius_north_m());
    j.member("west_scale", sim::Geo::west_scale(), 6);
    j.key("waypoints").begin_array();
    for (std::size_t i = 0; i < harness::kWaypoints.size(); ++i) point_json(j, harness::waypoint_point(i));
    j.end_array();
    j.key("faults").begin_array();
    for (Fault f : {Fault::GpsDropout, Fault::GpsBitErrors, Fault::GpsGarbage, Fault::CompassStuck, Fault::NoCompass}) {
        j.begin_object().member("name", fault_name(f)).member("title", fault_title(f)).end_object();
    }
    j.end_array();
    j.member("faults_on", o_.faults());
    j.member("min_pace", kMinPace).member("max_pace", kMaxPace).member("max_fault_seconds", kMaxFaultSeconds);
    j.end_object();
    send(frame::kHello, j.str());
}

void RunHook::publish(sim::Picos now, std::chrono::steady_clock::time_point wall)
{
    if (!console_.empty()) {
        Json j;
        j.begin_object().member("text", console_).end_object();
        send(frame::kLog, j.str());
        console_.clear();
    }
    if (auto f = frames_.take()) send(f->kind, f->json);
    const double dwall = std::chrono::duration<double>(wall - rate_wall_).count();
    if (dwall >= 0.5) {
        if (rate_wall_.time_since_epoch().count() != 0 && now >= rate_sim_) rate_ = sim::to_seconds(now - rate_sim_) / dwall;
        rate_wall_ = wall;
        rate_sim_ = now;
    }
    Json j;
    state_json(j, now);
    send(frame::kState, j.str());
}

void RunHook::state_json(Json &j, sim::Picos now)
{
    j.begin_object();
    j.member("t", sim::to_seconds(now), 3);
    j.key("pace");
    if (auto p = pacer_.pace()) {
        j.value(*p, 2);
    } else {
        j.null();
    }
    j.member("paused", paused_).member("rate", paused_ ? 0.0 : rate_, 1);
    j.member("index", progress_.waypoint()).member("reports", progress_.reports()).member("done", progress_.done());
    j.key("vehicle");
    if (const harness::World *w = rig_.world()) {
        const sim::Point p = w->vehicle().position();
        j.begin_array().value(p.north, 2).value(p.west, 2).value(w->vehicle().heading(), 1).end_array();
    } else if (report_ && report_->x && report_->y) {
        const sim::Point p = map_.from_values(*report_->x, *report_->y);
        j.begin_array().value(p.north, 2).value(p.west, 2).value(report_->present_heading.value_or(0)).end_array();
    } else {
        j.null();
    }
    j.key("report");
    report_json(j);
    j.key("active").begin_array();
    for (const Active &a : active_) {
        j.begin_object().member("name", fault_name(a.fault)).member("title", fault_title(a.fault));
        j.member("until", sim::to_seconds(a.until), 1).end_object();
    }
    j.end_array();
    j.key("check");
    if (faults_on()) {
        check_json(j);
    } else {
        j.null();
    }
    j.key("pins");
    pins_json(j, now);
    j.end_object();
}

void RunHook::report_json(Json &j) const
{
    if (!report_) {
        j.null();
        return;
    }
    const harness::Report &r = *report_;
    j.begin_object();
    auto opt = [&j](const char *k, const auto &v) {
        j.key(k);
        if (v) {
            j.value(*v);
        } else {
            j.null();
        }
    };
    j.member("at", sim::to_seconds(r.end), 3);
    opt("x", r.x);
    opt("y", r.y);
    opt("lat", r.lat);
    opt("lon", r.lon);
    opt("time", r.time);
    opt("fix", r.fix);
    opt("satellites", r.satellites);
    opt("encoder", r.encoder_counts);
    opt("total", r.total_counts);
    opt("index", r.point_index);
    opt("desired", r.desired_heading);
    opt("present", r.present_heading);
    opt("distance", r.distance);
    opt("error", r.crosstrack_error);
    opt("turn", r.turn_direction);
    j.end_object();
}

void RunHook::pins_json(Json &j, sim::Picos now)
{
    const sim::Picos from = now > kPinWindow ? now - kPinWindow : 0;
    j.begin_object().member("from", sim::to_seconds(from), 3).member("to", sim::to_seconds(now), 3);
    j.key("lines").begin_array();
    gps_.json(j, "gps_rx", from, now);
    steer_data_.json(j, "steer_tx", from, now);
    steer_dir_.json(j, "steer_dir", from, now);
    // The compass and encoder lines are functions of time: their changes
    // are worked out as the logic trace works them out.
    PinLine compass(rig_.compass().level(from)), encoder(rig_.encoder().wave_level(from));
    rig_.compass().edges(from, now, [&](sim::Picos t, bool v) { compass.add(t, v); });
    rig_.encoder().edges(from, now, [&](sim::Picos t, bool v) { encoder.add(t, v); });
    compass.json(j, "compass", from, now);
    encoder.json(j, "encoder", from, now);
    j.end_array().end_object();
}

void RunHook::check_json(Json &j)
{
    const navsim::RunCheck::Figures f = check_.finish(false, false);
    j.begin_object();
    j.member("passed", f.passed()).member("reports", f.reports).member("power_ups", f.power_ups);
    j.member("restarts", f.restarts).member("index_out_of_range", f.index_out_of_range);
    j.member("bursts", f.bursts).member("malformed", f.malformed_bursts).member("above_max", f.bytes_out_of_range);
    j.member("positions", f.positions).member("gga_sent", f.gga_sent).member("gga_corrupted", f.gga_corrupted);
    j.member("not_sent_checksum", f.not_sent_checksum).member("not_sent_other", f.not_sent_other);
    j.member("oldest", f.oldest_s, 1).member("data_bits", f.data_bits).member("bits_flipped", f.bits_flipped);
    j.member("garbage_bytes", f.garbage_bytes).member("bytes_dropped", f.bytes_dropped);
    j.key("faults").begin_array();
    for (const auto &p : f.page_faults) j.value(p);
    j.end_array().end_object();
}

void RunHook::end(const End &e)
{
    if (channel_ < 0) return;
    const auto wall = std::chrono::steady_clock::now();
    publish(e.at, wall);
    Json j;
    j.begin_object().member("reason", e.reason).member("summary", e.summary).member("check", e.check);
    j.member("code", e.code).member("wall", e.wall_s, 3).member("t", sim::to_seconds(e.at), 3).end_object();
    send(frame::kEnd, j.str());
}

}  // namespace live
