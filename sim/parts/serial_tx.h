// A device that puts bytes on a pin as asynchronous frames: a start bit,
// 8 data bits LSB first, 1 or 2 stop bits, then an optional idle gap.
//
// Rate error: rate_error_pct = e makes the transmitter run at baud*(1+e/100),
// so one bit lasts 1/(baud*(1+e/100)) seconds. A positive error is a fast
// transmitter (short bits), a negative one a slow transmitter.
//
// Edges lie at the nearest picosecond to their ideal time, reckoned from the
// start of the current back-to-back run of frames, so rounding never
// accumulates however long the run.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "chip/clock.h"
#include "chip/gpio.h"

namespace sim {

class SerialTransmitter {
public:
    struct Config {
        double baud;
        double rate_error_pct = 0;
        bool inverted = false;     // false: idle high, start bit low
        unsigned stop_bits = 1;    // 1 or 2
        double gap_bits = 0;       // idle time between frames, in bit times
        bool keep_record = true;   // keep sent(); off for unbounded streams
    };
    struct Sent {
        Picos start;  // leading edge of the start bit
        std::uint8_t value;
    };
    using EdgeListener = std::function<void(Picos t, bool level)>;

    explicit SerialTransmitter(const Config &config);
    // Sources and listeners refer to it where it stands.
    SerialTransmitter(const SerialTransmitter &) = delete;
    SerialTransmitter &operator=(const SerialTransmitter &) = delete;

    // Queues one frame per byte, the first at `at` or as soon as what is
    // queued (and its gap) is over, whichever is later.
    void send(std::span<const std::uint8_t> bytes, Picos at);
    void send(std::uint8_t byte, Picos at) { send(std::span<const std::uint8_t>(&byte, 1), at); }

    // End of the last stop bit queued (0 before anything is sent).
    Picos idle_at() const { return idle_at_; }
    // Earliest start of a frame sent now: idle_at() plus the gap.
    Picos next_start() const;

    // Line level at t. Times asked must not decrease (std::logic_error if
    // they do): frames over by then are forgotten, which keeps memory
    // bounded and each call O(1) amortised.
    bool level(Picos t);
    // The next change of level after t among the frames queued (kNever when
    // the line stays idle: a frame queued later is queued by an event).
    Picos next_change(Picos t) const;
    // A pin source bound to this transmitter, which must outlive it.
    Gpio::Source source()
    {
        return {[this](Picos t) { return level(t); }, [this](Picos t) { return next_change(t); }};
    }

    // Hears every level change when its frame is queued (times may lie in
    // the future of the simulation, and come in increasing order).
    void on_edge(EdgeListener listener) { listeners_.push_back(std::move(listener)); }

    const std::vector<Sent> &sent() const { return sent_; }
    // Hands over the record so far, leaving it empty.
    std::vector<Sent> take_sent() { return std::exchange(sent_, {}); }

    const Config &config() const { return config_; }
    double bit_picos() const { return bit_ps_; }
    bool idle_level() const { return !config_.inverted; }

private:
    // A queued frame, small: a 64 KiB epoch waits on the line at once. Its
    // bit times are worked out from its place in its run when asked.
    struct Frame {
        Picos run_start;      // of the back-to-back run it belongs to
        std::uint64_t index;  // frames before it in that run
        std::uint16_t bits;   // bit k of the frame at bit k, in line polarity
    };
    bool bit_level(const Frame &f, unsigned k) const { return (f.bits >> k) & 1; }
    Frame make_frame(std::uint8_t value) const;
    // Bit k of f begins here; k = frame bits is its end. Back to back, a
    // frame ends at the very picosecond the next one starts.
    Picos bit_start(const Frame &f, unsigned k) const
    {
        return run_time(f.run_start, f.index * frame_bits_ + k, f.index);
    }
    // Time `bits` bit times and `gaps` gaps into the run that began at
    // `start`. Whole and fractional picoseconds are kept apart so that
    // rounding stays exact however long the run.
    Picos run_time(Picos start, std::uint64_t bits, std::uint64_t gaps) const;
    // bit_start(f, k) for every k of the frame: the line is read many times
    // per bit, so the frame under it has its boundaries worked out once.
    static constexpr unsigned kMaxFrameBits = 1 + 8 + 2;
    using Bounds = std::array<Picos, kMaxFrameBits + 1>;
    const Bounds &bounds(const Frame &f) const;
    bool cached(const Frame &f) const { return f.run_start == bounds_run_ && f.index == bounds_index_; }
    Picos frame_end(const Frame &f) const { return cached(f) ? bounds_[frame_bits_] : bit_start(f, frame_bits_); }
    // The bit of the frame bounds_ is of under t, which lies within it.
    unsigned bit_under(Picos t) const;
    // level() answers `lvl` until `until`.
    bool hold(Picos until, bool lvl)
    {
        held_until_ = until;
        held_level_ = lvl;
        return lvl;
    }

    Config config_;
    unsigned frame_bits_;           // start + data + stop
    double bit_ps_;
    Picos bit_whole_, gap_whole_;   // picoseconds per bit and per gap, whole ...
    double bit_frac_, gap_frac_;    // ... and the fraction left over

    bool running_ = false;          // a back-to-back run has begun
    Picos run_start_ = 0;
    std::uint64_t run_frames_ = 0;  // frames queued since run_start_
    Picos idle_at_ = 0;
    Picos asked_ = 0;               // latest time level() was asked

    std::deque<Frame> frames_;      // queued and not yet over at the last query
    mutable Picos bounds_run_ = kNever;  // the frame bounds_ is of: its run and index
    mutable std::uint64_t bounds_index_ = 0;
    mutable Bounds bounds_{};
    // Times are asked in order, so the bit under the line is the one found
    // last or a later one: found by walking on from it, not by dividing.
    mutable unsigned bit_hint_ = 0;
    // The line holds held_level_ from asked_ until held_until_: polling
    // often reads it more than once per bit.
    Picos held_until_ = 0;
    bool held_level_ = false;
    std::vector<EdgeListener> listeners_;
    std::vector<Sent> sent_;
};

}  // namespace sim
