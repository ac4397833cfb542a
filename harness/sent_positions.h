// The GGA positions a receiver sent lately, kept for the run check, which
// holds each reported position against them as it comes. Only a bounded
// stretch of the line is kept, so a check costs the same memory after a
// minute as after days.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "chip/clock.h"
#include "contract.h"

namespace harness {

class SentPositions {
public:
    struct Sent {
        sim::Picos at;        // handed over for this time: the start of its epoch
        sim::Picos line_end;  // no byte of it is on the line after this
        std::string lat, lon;
        // On the line it read as another sentence whose checksum holds, with
        // these fields: corruption that the checksum cannot tell.
        bool checksum_floor = false;
    };

    // How long a sentence stays of use once it is off the line. The
    // firmware takes a position from a sentence that lies whole in one
    // window of kGpsWindow receive calls, each over within its time-out
    // and a character (1.8 ms at 4800 baud), and prints it in the lines
    // that follow: the position line ends at most a window, 128.5 s, and a
    // few console lines after the sentence left the line, however long the
    // sentence waited for the line (a 64 KiB epoch, a slow transmitter).
    // Twice that, with room to spare. A report whose longitude had to wait
    // for a later window pairs it with the older latitude; such a pair is
    // held against the sentences of the last kKept only.
    static constexpr sim::Picos kKept = sim::ms(300'000);
    static constexpr sim::Picos kLongestWindow = kGpsWindow * (sim::us(kGpsReceiveTimeoutUs) + sim::us(1800));
    static_assert(kKept > 2 * kLongestWindow);

    // Sentences come in the order the line carries them, handed over at
    // `now` or before; those off the line kKept before `now` are let go
    // (no report from now on can have come from them).
    void add(Sent s, sim::Picos now);

    // The latest time for which a sentence with this position and a right
    // checksum was handed over, no later than `by`.
    std::optional<sim::Picos> latest(const std::string &lat, const std::string &lon, sim::Picos by) const;
    // A sentence kept that the checksum let through carried this position.
    bool through_checksum(const std::string &lat, const std::string &lon) const;

    // The sentences kept, oldest first.
    const std::deque<Sent> &recent() const { return recent_; }

private:
    struct Times {
        std::deque<sim::Picos> sent;  // `at` of each right sentence kept, in order
        std::uint64_t floors = 0;     // checksum-floor sentences kept
    };
    using Key = std::pair<std::string, std::string>;

    std::deque<Sent> recent_;
    std::map<Key, Times> by_position_;
};

}  // namespace harness
