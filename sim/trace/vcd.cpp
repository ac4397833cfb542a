#include "trace/vcd.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>

namespace sim {

namespace {

std::string timescale_for(Picos unit)
{
    static constexpr const char *kDigits[] = {"1", "10", "100"};
    static constexpr const char *kUnits[] = {"ps", "ns", "us", "ms", "s"};
    Picos step = 1;
    for (unsigned i = 0; i <= 12; ++i, step *= 10) {
        if (step == unit) return std::string(kDigits[i % 3]) + " " + kUnits[i / 3];
    }
    throw std::invalid_argument("logic trace: the unit must be a power of ten from 1 ps to 1 s");
}

// Identifier codes are strings of the printable characters '!' .. '~'.
std::string code_for(unsigned n)
{
    std::string code;
    do {
        code += static_cast<char>('!' + n % 94);
        n /= 94;
    } while (n > 0);
    return code;
}

}  // namespace

LogicTrace::LogicTrace(const std::filesystem::path &path, Picos unit)
    : out_(path), unit_(unit), timescale_(timescale_for(unit))
{
    if (!out_) throw std::runtime_error("logic trace: cannot write " + path.string());
}

LogicTrace::~LogicTrace()
{
    try {
        close();
    } catch (...) {
        // A destructor cannot report it; close() does.
    }
}

LogicTrace::Signal LogicTrace::add_signal(const std::string &name, bool initial)
{
    if (header_written_) throw std::logic_error("logic trace: signal " + name + " added after the header was written");
    if (name.empty() || std::any_of(name.begin(), name.end(), [](unsigned char c) { return !std::isgraph(c); }))
        throw std::invalid_argument("logic trace: a signal name is printable and without spaces: '" + name + "'");
    const auto id = static_cast<Signal>(tracks_.size());
    tracks_.push_back(Track{name, code_for(id), initial, std::nullopt});
    return id;
}

void LogicTrace::change(Signal id, Picos t, bool value)
{
    if (closed_) return;  // observers of the chip outlive the file
    if (id >= tracks_.size()) throw std::out_of_range("logic trace: no signal " + std::to_string(id));
    if (t < promised_)
        throw std::logic_error("logic trace: change of " + tracks_[id].name + " at " + std::to_string(t) +
                               " ps, before the flushed time " + std::to_string(promised_) + " ps");
    pending_.push(Change{t, seq_++, id, value});
}

std::uint64_t LogicTrace::stage_next_unit(std::vector<Signal> &touched)
{
    const std::uint64_t unit = pending_.top().t / unit_;
    while (!pending_.empty() && pending_.top().t / unit_ == unit) {
        const Change &c = pending_.top();
        Track &track = tracks_[c.id];
        if (!track.staged) touched.push_back(c.id);
        track.staged = c.value;
        pending_.pop();
    }
    return unit;
}

void LogicTrace::write_header()
{
    // Changes in unit 0 would need a second "#0": they are the initial values.
    std::vector<Signal> touched;
    if (!pending_.empty() && pending_.top().t / unit_ == 0) stage_next_unit(touched);
    for (Signal id : touched) {
        tracks_[id].value = *tracks_[id].staged;
        tracks_[id].staged.reset();
    }

    out_ << "$version vnx simulated board $end\n"
         << "$timescale " << timescale_ << " $end\n"
         << "$scope module board $end\n";
    for (const Track &t : tracks_) out_ << "$var wire 1 " << t.code << ' ' << t.name << " $end\n";
    out_ << "$upscope $end\n$enddefinitions $end\n";
    // The time comes before $dumpvars: some readers take no values before a time.
    out_ << "#0\n$dumpvars\n";
    for (const Track &t : tracks_) out_ << (t.value ? '1' : '0') << t.code << '\n';
    out_ << "$end\n";
    header_written_ = true;
    last_unit_ = 0;
}

void LogicTrace::write_before(std::uint64_t end_unit)
{
    if (end_unit == 0) return;
    if (!header_written_) write_header();
    std::vector<Signal> touched;
    while (!pending_.empty() && pending_.top().t / unit_ < end_unit) {
        touched.clear();
        const std::uint64_t unit = stage_next_unit(touched);
        bool stamped = false;
        for (Signal id : touched) {
            Track &track = tracks_[id];
            const bool v = *track.staged;
            track.staged.reset();
            if (v == track.value) continue;
            if (!stamped) out_ << '#' << unit << '\n';
            stamped = true;
            track.value = v;
            out_ << (v ? '1' : '0') << track.code << '\n';
        }
        if (stamped) last_unit_ = unit;
    }
}

void LogicTrace::flush_until(Picos t)
{
    if (closed_) return;
    promised_ = std::max(promised_, t);
    write_before(promised_ / unit_);
}

void LogicTrace::close()
{
    if (closed_) return;
    closed_ = true;
    write_before(std::numeric_limits<std::uint64_t>::max());
    // A bare time marks how long the trace lasts: a decoder needs the idle
    // line after the last edge to finish a frame.
    const std::uint64_t end = promised_ / unit_;
    if (end > last_unit_) out_ << '#' << end << '\n';
    out_.close();
    if (!out_) throw std::runtime_error("logic trace: writing the file failed");
}

void LogicTrace::trace_output(Gpio &gpio, unsigned port_bit, Signal id)
{
    gpio.observe([this, port_bit, id](unsigned bit, bool level, Picos t) {
        if (bit == port_bit) change(id, t, level);
    });
}

std::function<void(Picos, bool)> LogicTrace::sink(Signal id)
{
    return [this, id](Picos t, bool v) { change(id, t, v); };
}

}  // namespace sim
