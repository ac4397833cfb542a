/*
 * Turns a page's request into a Control and carries it to the run as text. parse_request() answers
 * with a checked Control or a sentence saying what is wrong; line() writes a Control out and
 * from_line() reads it back. A fault travels by its row's name and its values without names, in
 * the order of the row's params, so these three must change together.
 */
#include "control.h"

#include <cstdio>
#include <sstream>

namespace live {

namespace {

// Decimal only, as the controls say: "0x10" is no pace.
std::optional<double> number(std::string_view s)
{
    // Uses the reader of fault values with a very wide range, so that paces and durations follow
    // the same syntax. Callers check their own limits and word their own message; why is dropped.
    static const harness::FaultParam kAny{.name = "value", .lo = -1e300, .hi = 1e300};
    std::string why;
    return harness::param_value(kAny, s, why);
}

// Seventeen significant digits tell any two doubles apart, so the run reads back the value that
// was accepted; 0.1 therefore goes out as 0.10000000000000001.
std::string format(double v)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

const harness::FaultRow *live_row(std::string_view name)
{
    const harness::FaultRow *r = harness::fault_named(name);
    return r && r->live ? r : nullptr;
}

}  // namespace

std::vector<const harness::FaultRow *> live_faults()
{
    std::vector<const harness::FaultRow *> rows;
    for (const harness::FaultRow &r : harness::fault_table()) {
        if (r.live) rows.push_back(&r);
    }
    return rows;
}

// An empty outer optional means the text is refused, an empty inner one means no limit: "max"
// gives a filled outer with an empty inner, "2.5" gives 2.5, and "0" gives nullopt, being below
// kMinPace.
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
    case Kind::SwitchOn: {
        std::string l = "fault " + std::string(harness::fault_row(fault).name) + " " + format(seconds);
        for (double v : values) l += " " + format(v);
        return l;
    }
    }
    return {};
}

std::optional<Control> Control::from_line(std::string_view line)
{
    std::istringstream in{std::string(line)};
    std::string word, arg, seconds;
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
        const harness::FaultRow *row = live_row(arg);
        auto s = number(seconds);
        if (!row || !s) return std::nullopt;
        c.kind = Kind::SwitchOn;
        c.fault = row->id;
        c.seconds = *s;
        // The row says how many values to read: with two params, two numbers must follow the
        // seconds, and a missing or unreadable one refuses the whole line.
        for (std::size_t i = 0; i < row->params.size(); ++i) {
            std::string v;
            auto x = in >> v ? number(v) : std::nullopt;
            if (!x) return std::nullopt;
            c.values.push_back(*x);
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
            char buf[140];
            std::snprintf(buf, sizeof buf,
                          "the pace x is max or a decimal number of simulated seconds per second from %g to %g",
                          kMinPace, kMaxPace);
            return std::string(buf);
        }
        c.kind = Control::Kind::SetPace;
        c.pace = *p;
        return c;
    }
    if (action == "fault") {
        auto kind = param("kind");
        const harness::FaultRow *row = kind ? live_row(*kind) : nullptr;
        if (!row) {
            std::string known;
            for (const auto *k : live_faults()) known += (known.empty() ? "" : ", ") + std::string(k->name);
            return "unknown fault" + (kind ? " " + *kind : std::string()) + ": it is one of " + known;
        }
        auto s = param("seconds");
        auto seconds = s ? number(*s) : std::nullopt;
        if (!seconds || *seconds <= 0 || *seconds > kMaxFaultSeconds) {
            return "a fault lasts seconds=S simulated seconds, above 0 and at most " + format(kMaxFaultSeconds);
        }
        c.kind = Control::Kind::SwitchOn;
        c.fault = row->id;
        c.seconds = *seconds;
        for (const harness::FaultParam &p : row->params) {
            // A param not offered on the page still takes its place with a 0; without it the later
            // values would move up and from_line() would run short.
            if (!p.page) {
                c.values.push_back(0);
                continue;
            }
            auto text = param(std::string(p.name));
            std::optional<double> v = p.suggested ? p.suggested : p.fallback;
            std::string why;
            // Text from the page replaces the default even when it is refused: v is then empty and
            // the request fails, rather than quietly running with the suggested value.
            if (text) v = harness::param_value(p, *text, why);
            if (!v) {
                return "the " + std::string(row->title) + "'s " + std::string(p.name) + " is " +
                       (why.empty() ? "needed" : why);
            }
            c.values.push_back(*v);
        }
        return c;
    }
    return "unknown control " + std::string(action) + ": pause, resume, restart, pace or fault";
}

}  // namespace live
