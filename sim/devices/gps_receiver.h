// The GPS receiver: NMEA text on a pin at 4800 baud, 8N1, sent in epochs.
// Each epoch is handed over by a source (a recorded log, or the simulated
// vehicle) and goes out at its second, as receivers send them: epoch k at
// start + k s, or right after epoch k-1 if that one is still on the line.
// Back to back (continuous), every epoch follows the one before at once.
//
// Faults of a bad receiver or a noisy line, all drawn from the seed: data
// bits flipped on the line, bursts of garbage between sentences, dropouts
// in which nothing is sent, or a receiver that never sends. The source is
// asked for every epoch all the same, so a world sampled on the epochs
// goes on while the line is quiet.
//
// The receiver keeps a record of the GGA sentences it sent, as its source
// gave them, and of every sentence that the line's corruption turned into
// another one the checksum still accepts: what a reader of the line can
// rightly have taken from it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "chip/clock.h"
#include "parts/serial_tx.h"

namespace sim {

class GpsReceiver {
public:
    // The bytes of epoch k, sent from time t; nullopt when there are no more.
    using EpochSource = std::function<std::optional<std::string>(std::uint64_t k, Picos t)>;

    struct Dropout {
        Picos start, length;
    };
    struct Config {
        bool continuous = false;
        double rate_error_pct = 0;
        Picos epoch_period = ms(1000);
        double bit_error_rate = 0;      // each data bit on the line flips with this probability
        bool garbage = false;           // bursts of junk between sentences
        std::vector<Dropout> dropouts = {};  // nothing sent from start for length
        bool silent = false;            // nothing sent at all
        std::uint64_t seed = 1;
    };

    // A sentence of the kind the firmware takes positions from (a five-letter
    // address ending in "GA"), with its latitude and longitude fields.
    struct Gga {
        Picos at;         // start of its epoch
        std::string lat, lon;
        // On the line it read as another sentence whose checksum holds, with
        // these fields: corruption that the checksum cannot tell.
        bool checksum_floor = false;
    };

    GpsReceiver(Clock &clock, const Config &config, EpochSource source);
    GpsReceiver(const GpsReceiver &) = delete;
    GpsReceiver &operator=(const GpsReceiver &) = delete;

    void start(Picos at);
    Gpio::Source source() { return tx_.source(); }
    SerialTransmitter &transmitter() { return tx_; }

    // The source has run dry and the last byte is on its way or sent.
    bool exhausted() const { return exhausted_; }
    // End of the last byte of the last epoch (once exhausted).
    Picos finished_at() const { return tx_.idle_at(); }
    std::uint64_t epochs_sent() const { return epochs_; }
    std::uint64_t bytes_sent() const { return bytes_; }
    std::uint64_t bits_flipped() const { return bits_flipped_; }
    std::uint64_t data_bits_sent() const { return bytes_ * 8; }
    std::uint64_t garbage_bytes() const { return garbage_bytes_; }

    // GGA sentences sent whole, as the source gave them, and the ones the
    // line turned into other sentences with a right checksum (flagged
    // checksum_floor, with the fields as they read on the line).
    const std::vector<Gga> &gga_record() const { return gga_; }
    std::uint64_t gga_sent() const { return gga_sent_; }
    std::uint64_t gga_corrupted() const { return gga_corrupted_; }  // sent with a flipped bit

    // True when nothing is sent at t.
    bool quiet_at(Picos t) const;

    // A log split into epochs: an epoch begins at each sentence of the kind
    // (address after the "$") that begins the log. Bytes before the first
    // sentence go with the first epoch.
    static std::vector<std::string> split_epochs(std::string_view log);

    // The sentences of the firmware's kind in text as a reader of the line
    // takes them: "$", a five-character address ending in "GA", a comma,
    // printable characters up to "*" and two hexadecimal digits that match
    // the XOR of the characters between. `from` is where each begins.
    struct Found {
        std::size_t from, to;  // [from, to) covers "$" up to the second digit
        std::string lat, lon;
        bool checksum_ok;
    };
    static std::vector<Found> find_gga(std::string_view text);

private:
    void send_epoch(Picos due);
    std::string with_garbage(const std::string &epoch);
    std::string junk();
    void flip_bits(std::string &bytes);
    void record(const std::string &sent, const std::string &line, const std::vector<bool> &junk, Picos at);

    Clock &clock_;
    Config config_;
    EpochSource source_;
    SerialTransmitter tx_;
    Picos start_ = 0;
    std::uint64_t epochs_ = 0, bytes_ = 0, bits_flipped_ = 0, garbage_bytes_ = 0;
    std::uint64_t gga_sent_ = 0, gga_corrupted_ = 0;
    bool exhausted_ = false;
    std::mt19937_64 rng_;
    std::uint64_t bits_to_next_flip_ = 0;
    std::vector<bool> junk_mask_;  // of the epoch being built: bytes that are garbage
    std::vector<Gga> gga_;
};

}  // namespace sim
