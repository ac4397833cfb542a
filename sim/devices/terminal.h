// The console terminal: UART0's peer. It keeps every byte the firmware
// sends, with its times, and sends bytes in at its own rate (8N1).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "chip/chip.h"

namespace sim {

class ConsoleTerminal {
public:
    struct Byte {
        std::uint8_t value;
        Picos start, end;
    };

    explicit ConsoleTerminal(Chip &chip, double baud = 19200);
    ConsoleTerminal(const ConsoleTerminal &) = delete;
    ConsoleTerminal &operator=(const ConsoleTerminal &) = delete;

    const std::vector<Byte> &received() const { return received_; }
    std::string text() const;
    void on_byte(std::function<void(const Byte &)> f) { listeners_.push_back(std::move(f)); }

    // Sends bytes back to back from time `at` (or after those already on
    // their way); each reaches the UART when its stop bit is complete.
    void send(std::string_view bytes, Picos at);
    Picos send_idle_at() const { return tx_free_at_; }

    double baud() const { return baud_; }

private:
    Chip &chip_;
    double baud_;
    std::vector<Byte> received_;
    std::vector<std::function<void(const Byte &)>> listeners_;
    Picos tx_free_at_ = 0;
};

}  // namespace sim
