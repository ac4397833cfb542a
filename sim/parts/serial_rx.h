// A device that decodes asynchronous frames from a pin, as a UART does:
// it times each frame from the leading edge of its start bit and samples
// the middle of every bit. 8 data bits LSB first, 1 or 2 stop bits.
//
// It learns the line from its level changes, so it costs nothing while the
// line idles. The line is idle when the receiver is made.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "chip/clock.h"
#include "chip/gpio.h"

namespace sim {

class SerialReceiver {
public:
    struct Config {
        double baud;
        unsigned stop_bits = 1;  // 1 or 2, all checked
        bool inverted = false;   // false: idle high, start bit low
    };
    struct Frame {
        Picos start;  // leading edge of the start bit
        std::uint8_t value;
        // A stop bit was not at idle level at its middle. A start bit back at
        // idle by its middle makes no frame at all: it was a glitch.
        bool framing_error;
        bool operator==(const Frame &) const = default;
    };

    explicit SerialReceiver(const Config &config);
    // Sources and listeners refer to it where it stands.
    SerialReceiver(const SerialReceiver &) = delete;
    SerialReceiver &operator=(const SerialReceiver &) = delete;

    // The line changed to `level` at t. Times must not decrease, nor lie
    // before the last flush (std::logic_error otherwise).
    void edge(Picos t, bool level);
    // The line is known until now: completes every frame whose last stop
    // bit's middle lies before now. A change may still come at now.
    void flush(Picos now);
    // Hears the chip drive port bit `bit`; the receiver must outlive gpio.
    void listen(Gpio &gpio, unsigned bit);

    const std::vector<Frame> &frames() const { return frames_; }
    // Hands over the frames so far, leaving none.
    std::vector<Frame> take_frames() { return std::exchange(frames_, {}); }
    // Within a frame, between its start edge and its last sample.
    bool busy() const { return busy_; }

private:
    bool idle_level() const { return !config_.inverted; }
    // Takes the samples due before t; one at t waits for a change at t.
    void sample_until(Picos t);
    void sample(bool level);

    Config config_;
    unsigned frame_bits_;
    std::vector<Picos> middle_;  // sample k at start + middle_[k]; k = 0 the start bit

    bool line_;
    Picos known_ = 0;  // no change may come before this
    bool busy_ = false;
    Picos start_ = 0;
    unsigned next_ = 0;  // the sample to take next
    unsigned data_ = 0;
    bool error_ = false;
    std::vector<Frame> frames_;
};

}  // namespace sim
