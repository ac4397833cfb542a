#include "control.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace live {

namespace {

struct FaultInfo {
    Fault fault;
    std::string_view name, title;
};
constexpr std::array<FaultInfo, 5> kFaults = {{
    {Fault::GpsDropout, "gps-dropout", "GPS dropout"},
    {Fault::GpsBitErrors, "gps-bit-errors", "GPS bit errors"},
    {Fault::GpsGarbage, "gps-garbage", "GPS garbage"},
    {Fault::CompassStuck, "compass-stuck", "compass stuck"},
    {Fault::NoCompass, "no-compass", "no compass"},
}};

std::optional<double> number(std::string_view s)
{
    std::string text(s);
    errno = 0;
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::string format(double v)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

}  // namespace

std::string_view fault_name(Fault f) { return kFaults[static_cast<std::size_t>(f)].name; }
std::string_view fault_title(Fault f) { return kFaults[static_cast<std::size_t>(f)].title; }

std::optional<Fault> fault_named(std::string_view name)
{
    for (const auto &f : kFaults) {
        if (f.name == name) return f.fault;
    }
    return std::nullopt;
}

std::optional<Pace> parse_pace(std::string_view text)
{
    if (text == "max") return Pace{};
    auto v = number(text);
    if (!v || *v < kMinPace || *v > kMaxPace) return std::nullopt;
    return Pace{*v};
}

std::string Control::line() const
{
    switch (kind) {
    case Kind::Pause: return "pause";
    case Kind::Resume: return "resume";
    case Kind::Restart: return "restart";
    case Kind::SetPace: return "pace " + (pace ? format(*pace) : std::string("max"));
    case Kind::SwitchOn:
        return "fault " + std::string(fault_name(fault)) + " " + format(seconds) +
               (fault == Fault::GpsBitErrors ? " " + format(rate) : std::string());
    }
    return {};
}

std::optional<Control> Control::from_line(std::string_view line)
{
    std::istringstream in{std::string(line)};
    std::string word, arg, seconds, rate;
    in >> word;
    Control c;
    if (word == "pause" || word == "resume" || word == "restart") {
        c.kind = word == "pause" ? Kind::Pause : word == "resume" ? Kind::Resume : Kind::Restart;
        return c;
    }
    if (word == "pace" && in >> arg) {
        auto p = parse_pace(arg);
        if (!p) return std::nullopt;
        c.kind = Kind::SetPace;
        c.pace = *p;
        return c;
    }
    if (word == "fault" && in >> arg >> seconds) {
        auto f = fault_named(arg);
        auto s = number(seconds);
        if (!f || !s) return std::nullopt;
        c.kind = Kind::SwitchOn;
        c.fault = *f;
        c.seconds = *s;
        if (*f == Fault::GpsBitErrors) {
            auto r = in >> rate ? number(rate) : std::nullopt;
            if (!r) return std::nullopt;
            c.rate = *r;
        }
        return c;
    }
    return std::nullopt;
}

std::variant<Control, std::string> parse_request(std::string_view action, const Param &param)
{
    Control c;
    if (action == "pause" || action == "resume" || action == "restart") {
        c.kind = action == "pause" ? Control::Kind::Pause
                 : action == "resume" ? Control::Kind::Resume
                                      : Control::Kind::Restart;
        return c;
    }
    if (action == "pace") {
        auto x = param("x");
        auto p = x ? parse_pace(*x) : std::nullopt;
        if (!p) {
            char buf[120];
            std::snprintf(buf, sizeof buf, "the pace x is max or a number of simulated seconds per second from %g to %g",
                          kMinPace, kMaxPace);
            return std::string(buf);
        }
        c.kind = Control::Kind::SetPace;
        c.pace = *p;
        return c;
    }
    if (action == "fault") {
        auto kind = param("kind");
        auto f = kind ? fault_named(*kind) : std::nullopt;
        if (!f) {
            std::string known;
            for (const auto &k : kFaults) known += (known.empty() ? "" : ", ") + std::string(k.name);
            return "unknown fault" + (kind ? " " + *kind : std::string()) + ": it is one of " + known;
        }
        auto s = param("seconds");
        auto seconds = s ? number(*s) : std::nullopt;
        if (!seconds || *seconds <= 0 || *seconds > kMaxFaultSeconds) {
            return "a fault lasts seconds=S simulated seconds, above 0 and at most " + format(kMaxFaultSeconds);
        }
        c.kind = Control::Kind::SwitchOn;
        c.fault = *f;
        c.seconds = *seconds;
        if (*f == Fault::GpsBitErrors) {
            auto r = param("rate");
            auto rate = r ? number(*r) : std::optional<double>(kDefaultBitErrorRate);
            if (!rate || *rate <= 0 || *rate > 1) return std::string("the bit error rate is a probability above 0 and at most 1");
            c.rate = *rate;
        }
        return c;
    }
    return "unknown control " + std::string(action) + ": pause, resume, restart, pace or fault";
}

}  // namespace live
