// The GPS receiver: NMEA text on a pin at 4800 baud, 8N1, sent in epochs.
// Each epoch is handed over by a source (a recorded log, or the simulated
// vehicle) and goes out at its second, as receivers send them: epoch k at
// start + k s, or right after epoch k-1 if that one is still on the line.
// Back to back (continuous), every epoch follows the one before at once.
//
// The epochs go to the transmitter through a line: a clean wire unless a
// line is connected (a noisy one, say). The source is asked for every
// epoch all the same, so a world sampled on the epochs goes on while the
// line is quiet.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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

    struct Config {
        bool continuous = false;
        double rate_error_pct = 0;
        Picos epoch_period = ms(1000);
        // An epoch due while the line is still busy is asked for when it
        // frees, not queued behind it: the line carries the same bytes at
        // the same times, but a log that says more than the line carries
        // is read only as fast as it goes out.
        bool hand_over_when_free = false;
    };
    // Carries the bytes of an epoch, handed over for `at`, to the pin on
    // the transmitter; returns when it is free for the next epoch.
    using Line = std::function<Picos(std::string_view bytes, Picos at)>;

    GpsReceiver(Clock &clock, const Config &config, EpochSource source);
    GpsReceiver(const GpsReceiver &) = delete;
    GpsReceiver &operator=(const GpsReceiver &) = delete;

    void start(Picos at);
    Gpio::Source source() { return tx_.source(); }
    SerialTransmitter &transmitter() { return tx_; }
    void connect(Line line) { line_ = std::move(line); }

    // The source has run dry and the last byte is on its way or sent.
    bool exhausted() const { return exhausted_; }
    // End of the last byte of the last epoch (once exhausted).
    Picos finished_at() const { return tx_.idle_at(); }
    std::uint64_t epochs_sent() const { return epochs_; }

    // A log split into epochs: an epoch begins at each sentence of the kind
    // (address after the "$") that begins the log. Bytes before the first
    // sentence go with the first epoch.
    static std::vector<std::string> split_epochs(std::string_view log);

private:
    Picos send_clean(std::string_view bytes, Picos at);
    void send_epoch(Picos due);

    Clock &clock_;
    Config config_;
    EpochSource source_;
    SerialTransmitter tx_;
    Line line_;
    Picos start_ = 0;
    std::uint64_t epochs_ = 0;
    bool exhausted_ = false;
};

// The same split, made as the log is read: it holds no more than one
// epoch and what has been read of the next. An epoch is cut at
// `max_epoch` bytes, so input without sentences (random bytes, a
// device of zeros) still comes in pieces.
class EpochStream {
public:
    // Reads up to n bytes into buf; 0 at the end of the input.
    using Read = std::function<std::size_t(char *buf, std::size_t n)>;
    static constexpr std::size_t kMaxEpoch = 64 * 1024;

    explicit EpochStream(Read read, std::size_t max_epoch = kMaxEpoch) : read_(std::move(read)), max_(max_epoch) {}
    // The next epoch; nullopt once the input is used up.
    std::optional<std::string> next();

private:
    bool fill();  // false at the end of the input
    // The address of the sentence whose "$" is at `dollar`, once it is
    // all in; nullopt while more input could still lengthen it.
    std::optional<std::string_view> address_at(std::size_t dollar);

    Read read_;
    std::size_t max_;
    std::string buf_;
    bool ended_ = false;
    std::optional<std::string> kind_;
    std::size_t scan_ = 0;  // where to look for the next "$" in buf_
};

}  // namespace sim
