// The console terminal: UART0's peer. It hands every byte the firmware
// sends, with its times, to its listeners as the byte completes, and sends
// bytes in at its own rate (8N1). It keeps none of them, since a run may
// print for days; a ConsoleRecord keeps them where a test wants them all.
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

    std::uint64_t bytes_received() const { return received_; }
    void on_byte(std::function<void(const Byte &)> f) { listeners_.push_back(std::move(f)); }

    // Sends bytes back to back from time `at` (or after those already on
    // their way); each reaches the UART when its stop bit is complete.
    void send(std::string_view bytes, Picos at);
    Picos send_idle_at() const { return tx_free_at_; }

    double baud() const { return baud_; }

private:
    Chip &chip_;
    double baud_;
    std::uint64_t received_ = 0;
    std::vector<std::function<void(const Byte &)>> listeners_;
    Picos tx_free_at_ = 0;
};

// Every byte a terminal receives, with its times. It grows with the
// console, so it is for tests and short runs; it listens from its
// construction and must outlive the terminal's use.
class ConsoleRecord {
public:
    explicit ConsoleRecord(ConsoleTerminal &terminal);
    ConsoleRecord(const ConsoleRecord &) = delete;
    ConsoleRecord &operator=(const ConsoleRecord &) = delete;

    const std::vector<ConsoleTerminal::Byte> &bytes() const { return bytes_; }
    std::string text() const;

private:
    std::vector<ConsoleTerminal::Byte> bytes_;
};

}  // namespace sim
