// The steering controller: decodes the 9600-baud 8N2 frames on the data
// line, samples the direction line at each frame's start bit, and groups
// frames into bursts (frames whose start bits follow within kBurstGap),
// handed to its listeners as each closes; it keeps none.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "chip/chip.h"
#include "parts/serial_rx.h"

namespace sim {

class SteeringController {
public:
    static constexpr Picos kBurstGap = ms(10);

    struct Burst {
        Picos start;     // first start bit
        bool direction;  // direction line at that moment
        int frames;
        int value;       // the byte when every frame agrees and none is malformed, else -1
        int errors;      // frames malformed or differing from the most common byte
        int common;      // the most common byte (the one a controller would act on)
    };

    SteeringController(Chip &chip, unsigned data_port_bit, unsigned dir_port_bit);
    SteeringController(const SteeringController &) = delete;
    SteeringController &operator=(const SteeringController &) = delete;

    // The line is known up to now: completes frames, closes bursts whose gap
    // has passed.
    void flush(Picos now);
    void on_burst(std::function<void(const Burst &)> f) { listeners_.push_back(std::move(f)); }
    bool direction() const { return dir_level_; }

private:
    void close_burst();
    bool direction_at(Picos t) const;

    SerialReceiver rx_;
    // The data line rests low from set-up until the first frame: a break
    // that a controller does not decode. It listens from the first rise.
    bool armed_ = false;
    bool dir_level_ = false;
    std::deque<std::pair<Picos, bool>> dir_changes_;
    std::vector<SerialReceiver::Frame> open_;
    std::vector<std::function<void(const Burst &)>> listeners_;
};

}  // namespace sim
