// A noisy serial line: it takes what a device hands its transmitter and
// decides what the transmitter's frames carry to the pin. Data bits flip,
// a burst of junk gets between two lines of text (random and binary bytes,
// the punctuation of NMEA sentences, sentences that look right but for
// their checksum), the line falls quiet for a while, or it never carries
// anything. Every fault is drawn from the seed, in the order the bytes are
// handed over, so a run can be replayed.
//
// It works on bytes before they are framed: a data bit flipped on the wire
// is the frame of a byte with that bit flipped (start and stop bits stay
// whole), and junk on the wire keeps the transmitter's bit rate. The rate
// error is the transmitter's own.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "chip/clock.h"
#include "parts/serial_tx.h"

namespace sim {

class NoisyLine {
public:
    struct Dropout {
        Picos start, length;
    };
    struct Config {
        double bit_error_rate = 0;           // each data bit flips with this probability
        bool garbage = false;                // half the handovers get a burst after one of their lines
        std::vector<Dropout> dropouts = {};  // nothing carried from start for length
        bool silent = false;                 // nothing carried at all
        std::uint64_t seed = 1;
    };

    // What the line made of one handover.
    struct Pass {
        Picos at = 0;             // handed over for this time
        Picos line_end = 0;       // the last byte carried is off the line (at: none carried)
        std::string sent;         // as the device sent it
        std::size_t junk_at = 0;  // the burst went in before sent[junk_at]
        std::string junk;         // as drawn; empty: none
        std::size_t kept = 0;     // bytes carried before the line fell quiet
        std::string line;         // the `kept` bytes as framed, flipped bits in place
        std::uint64_t bits_flipped = 0;

        // What the line carried but for the flipped bits.
        std::string unflipped() const;
        // The byte at i of `line` was junk.
        bool junk_byte(std::size_t i) const { return i >= junk_at && i - junk_at < junk.size(); }
    };
    using PassListener = std::function<void(const Pass &)>;

    // `tx` frames what the line carries and must outlive it.
    NoisyLine(const Config &config, SerialTransmitter &tx);
    NoisyLine(const NoisyLine &) = delete;
    NoisyLine &operator=(const NoisyLine &) = delete;

    // Carries `bytes` handed over for `at`: the transmitter frames them from
    // `at` or after what it has queued. Returns when the line is free again;
    // bytes lost to a quiet stretch take their own time all the same.
    Picos carry(std::string_view bytes, Picos at);
    // Hears every handover, once it is framed.
    void on_pass(PassListener listener) { listeners_.push_back(std::move(listener)); }

    // True when nothing is carried at t.
    bool quiet_at(Picos t) const;

    // Faults switched on and off while the line runs. Each holds from the
    // next handover on: what the transmitter has framed is already on the
    // wire, so its pin's next changes stay as they were told.
    void add_dropout(const Dropout &d) { config_.dropouts.push_back(d); }
    void set_bit_error_rate(double rate);
    void set_garbage(bool on) { config_.garbage = on; }

private:
    void insert_junk(Pass &p, std::string &bytes);
    std::string junk();
    std::uint64_t flip_bits(std::string &bytes);

    Config config_;
    SerialTransmitter &tx_;
    std::mt19937_64 rng_;
    std::uint64_t bits_to_next_flip_ = 0;
    std::vector<PassListener> listeners_;
};

}  // namespace sim
