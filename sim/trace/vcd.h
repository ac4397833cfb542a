// A logic trace of named 1-bit signals, written as a VCD file that
// waveform viewers and protocol decoders read.
//
// Changes may be recorded out of time order (a transmitter announces its
// edges when a frame is queued), so they wait, sorted, until flush_until()
// says that no earlier change can come; then they stream to the file. A
// long run thus needs memory only for the changes ahead of the watermark.
//
// Times are rounded down to the file's unit, and a change to the value a
// signal already has is dropped. No change is lost to the unit: a signal
// shows one value per unit, so a change that finds its unit taken by an
// earlier one of the same signal goes into the next free unit. A pulse
// shorter than the unit is thus one unit wide, and a decoder still sees
// the edge that begins a frame right after it. The initial values hold
// the unit of "#0", so a change within it is shown at the next one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <queue>
#include <string>
#include <vector>

#include "chip/clock.h"
#include "chip/gpio.h"

namespace sim {

class LogicTrace {
public:
    using Signal = unsigned;

    // unit: picoseconds per file time step, a power of ten from 1 ps to 1 s.
    explicit LogicTrace(const std::filesystem::path &path, Picos unit = 1000);
    LogicTrace(const LogicTrace &) = delete;
    LogicTrace &operator=(const LogicTrace &) = delete;
    ~LogicTrace();  // closes; an error then is lost, so call close() to hear it

    // Signals come before the first change is written.
    Signal add_signal(const std::string &name, bool initial);
    void change(Signal id, Picos t, bool value);
    // No change will come before t: writes all that is known before it.
    // std::logic_error for a change that breaks this promise.
    void flush_until(Picos t);
    // Writes the rest; the trace lasts to its last change or the last
    // flush_until(), whichever is later. Changes after it are ignored.
    // std::runtime_error if writing failed.
    void close();
    // A write has failed (a full disk, say); close() then throws.
    bool failed() const { return out_.fail(); }

    // Records every change the chip drives on a port bit; the trace must
    // outlive gpio.
    void trace_output(Gpio &gpio, unsigned port_bit, Signal id);
    // A listener of (time, level) changes for one signal, e.g. a
    // transmitter's on_edge(); it refers to this trace.
    std::function<void(Picos, bool)> sink(Signal id);

private:
    struct Change {
        Picos t;
        std::uint64_t seq;  // keeps changes at one time in the order given
        Signal id;
        bool value;
        bool operator>(const Change &o) const { return t != o.t ? t > o.t : seq > o.seq; }
    };
    // A value given its unit in the file.
    struct Placed {
        std::uint64_t unit, seq;  // seq: in the order placed
        Signal id;
        bool value;
        bool operator>(const Placed &o) const { return unit != o.unit ? unit > o.unit : seq > o.seq; }
    };
    struct Track {
        std::string name, code;
        bool value;                   // latest value given (or initial)
        std::uint64_t free_unit = 1;  // first unit this signal has not taken
    };

    // Writes every unit before `end_unit`.
    void write_before(std::uint64_t end_unit);
    void write_header();
    // Writes the placed values of every unit before `end_unit`.
    void write_placed(std::uint64_t end_unit);

    std::ofstream out_;
    Picos unit_;
    std::string timescale_;
    std::vector<Track> tracks_;
    std::priority_queue<Change, std::vector<Change>, std::greater<>> pending_;
    // Taken from pending_ in time order and placed; a unit is written once
    // no change can be placed in it any more.
    std::priority_queue<Placed, std::vector<Placed>, std::greater<>> placed_;
    std::uint64_t seq_ = 0, placed_seq_ = 0;
    Picos promised_ = 0;  // no change may come before this
    bool header_written_ = false;
    std::uint64_t last_unit_ = 0;  // of the last time written
    bool closed_ = false;
};

}  // namespace sim
