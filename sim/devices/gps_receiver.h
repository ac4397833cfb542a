// The GPS receiver: NMEA text on a pin at 4800 baud, 8N1, sent in epochs.
// Each epoch is handed over by a source (a recorded log, or the simulated
// vehicle) and goes out at its second, as receivers send them: epoch k at
// start + k s, or right after epoch k-1 if that one is still on the line.
// Back to back (continuous), every epoch follows the one before at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "serial_tx.h"

namespace sim {

class GpsReceiver {
public:
    // The bytes of epoch k, sent from time t; nullopt when there are no more.
    using EpochSource = std::function<std::optional<std::string>(std::uint64_t k, Picos t)>;

    struct Config {
        bool continuous = false;
        double rate_error_pct = 0;
        Picos epoch_period = ms(1000);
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

    // A log split into epochs: an epoch begins at each sentence of the kind
    // (address after the "$") that begins the log. Bytes before the first
    // sentence go with the first epoch.
    static std::vector<std::string> split_epochs(std::string_view log);

private:
    void send_epoch(Picos due);

    Clock &clock_;
    Config config_;
    EpochSource source_;
    SerialTransmitter tx_;
    Picos start_ = 0;
    std::uint64_t epochs_ = 0, bytes_ = 0;
    bool exhausted_ = false;
};

}  // namespace sim
