#include "parts/serial_tx.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sim {

SerialTransmitter::SerialTransmitter(const Config &config) : config_(config)
{
    const double rate = config.baud * (1 + config.rate_error_pct / 100);
    if (!(config.baud > 0) || !std::isfinite(rate) || !(rate > 0))
        throw std::invalid_argument("serial transmitter: the bit rate must be positive");
    if (config.stop_bits != 1 && config.stop_bits != 2)
        throw std::invalid_argument("serial transmitter: 1 or 2 stop bits");
    if (!(config.gap_bits >= 0) || !std::isfinite(config.gap_bits))
        throw std::invalid_argument("serial transmitter: the gap must be a finite number of bits, not negative");
    frame_bits_ = 1 + 8 + config.stop_bits;
    bit_ps_ = static_cast<double>(kPicosPerSecond) / rate;
    const double gap_ps = config.gap_bits * bit_ps_;
    bit_whole_ = static_cast<Picos>(bit_ps_);
    gap_whole_ = static_cast<Picos>(gap_ps);
    bit_frac_ = bit_ps_ - static_cast<double>(bit_whole_);
    gap_frac_ = gap_ps - static_cast<double>(gap_whole_);
}

Picos SerialTransmitter::run_time(Picos start, std::uint64_t bits, std::uint64_t gaps) const
{
    const double frac = static_cast<double>(bits) * bit_frac_ + static_cast<double>(gaps) * gap_frac_;
    // std::llround(frac), frac being positive, without the library call:
    // frac - whole is exact, whole being 0 or within a factor of two of frac.
    auto whole = static_cast<Picos>(frac);
    if (frac - static_cast<double>(whole) >= 0.5) ++whole;
    return start + bits * bit_whole_ + gaps * gap_whole_ + whole;
}

SerialTransmitter::Frame SerialTransmitter::make_frame(std::uint8_t value) const
{
    // Logical 1 is the idle (stop) level; the start bit is the only 0 outside the data.
    unsigned logical = (static_cast<unsigned>(value) << 1) | (((1u << config_.stop_bits) - 1) << 9);
    if (config_.inverted) logical = ~logical & ((1u << frame_bits_) - 1);
    return Frame{run_start_, run_frames_, static_cast<std::uint16_t>(logical)};
}

Picos SerialTransmitter::next_start() const
{
    return running_ ? run_time(run_start_, run_frames_ * frame_bits_, run_frames_) : 0;
}

void SerialTransmitter::send(std::span<const std::uint8_t> bytes, Picos at)
{
    held_until_ = 0;  // what the line held may end sooner now
    if (bytes.empty()) return;
    if (!running_ || at > next_start()) {
        // The line idles until `at`: a new run, timed afresh from here. The
        // bytes after the first follow it back to back.
        running_ = true;
        run_start_ = at;
        run_frames_ = 0;
    }
    for (std::uint8_t value : bytes) {
        const Frame f = make_frame(value);
        ++run_frames_;
        frames_.push_back(f);
        if (config_.keep_record) sent_.push_back(Sent{bit_start(f, 0), value});
        if (listeners_.empty()) continue;

        bool prev = idle_level();
        for (unsigned k = 0; k < frame_bits_; ++k) {
            const bool lvl = bit_level(f, k);
            if (lvl == prev) continue;
            prev = lvl;
            const Picos t = bit_start(f, k);
            for (auto &l : listeners_) l(t, lvl);
        }
    }
    idle_at_ = bit_start(frames_.back(), frame_bits_);
}

const SerialTransmitter::Bounds &SerialTransmitter::bounds(const Frame &f) const
{
    if (!cached(f)) {
        bounds_run_ = f.run_start;
        bounds_index_ = f.index;
        for (unsigned k = 0; k <= frame_bits_; ++k) bounds_[k] = bit_start(f, k);
        bit_hint_ = 0;
    }
    return bounds_;
}

unsigned SerialTransmitter::bit_under(Picos t) const
{
    const Bounds &b = bounds_;
    unsigned k = bit_hint_;
    if (b[k] > t) {
        // Earlier than last asked: estimated, then settled against the exact boundaries.
        k = std::min<unsigned>(frame_bits_ - 1, static_cast<unsigned>(static_cast<double>(t - b[0]) / bit_ps_));
        while (k > 0 && b[k] > t) --k;
    }
    while (k + 1 < frame_bits_ && b[k + 1] <= t) ++k;
    bit_hint_ = k;
    return k;
}

bool SerialTransmitter::level(Picos t)
{
    if (t < asked_) throw std::logic_error("serial transmitter: level asked for an earlier time than before");
    asked_ = t;
    if (t < held_until_) return held_level_;
    // Most frames go by unread while the reader is busy: only the one under
    // t has its boundaries worked out.
    while (!frames_.empty() && t >= frame_end(frames_.front())) frames_.pop_front();
    if (frames_.empty()) return hold(kNever, idle_level());
    const Frame &f = frames_.front();
    const Bounds &b = bounds(f);
    if (t < b[0]) return hold(b[0], idle_level());
    const unsigned k = bit_under(t);
    return hold(b[k + 1], bit_level(f, k));
}

Picos SerialTransmitter::next_change(Picos t) const
{
    for (const Frame &f : frames_) {
        if (t >= frame_end(f)) continue;  // over by t
        // Idle until its start bit: the frame after the one under the line,
        // which keeps its boundaries.
        const Picos start = cached(f) ? bounds_[0] : bit_start(f, 0);
        if (t < start) return start;
        const Bounds &b = bounds(f);
        // The bit under t, then the first later bit of another level.
        const unsigned k = bit_under(t);
        const bool now = bit_level(f, k);
        for (unsigned j = k + 1; j < frame_bits_; ++j) {
            if (bit_level(f, j) != now) return b[j];
        }
        // The rest of the frame holds the stop level: the next frame's start
        // bit, if one is queued, is the next change.
    }
    return kNever;
}

}  // namespace sim
