// The board around the chip: its 24 numbered pins, each wired to a port 0
// line. This is the board's own wiring, the fact the firmware's pin table
// describes; devices attach to board pins through it.
#pragma once

#include <array>

#include "chip/chip.h"

namespace sim {

class Board {
public:
    static constexpr unsigned kPins = 24;
    // Port 0 bit behind each board pin.
    static constexpr std::array<unsigned, kPins> kPortBit = {
        9, 8, 30, 21, 20, 29, 4, 5, 6, 7, 13, 19, 18, 17, 16, 15, 22, 23, 24, 10, 11, 12, 25, 26,
    };
    static constexpr unsigned kConsoleTxBit = 0;  // P0.0, UART0 TXD
    static constexpr unsigned kConsoleRxBit = 1;  // P0.1, UART0 RXD

    static unsigned port_bit(unsigned board_pin) { return kPortBit.at(board_pin); }

    explicit Board(const Part &part = kDefaultPart) : chip(part) {}

    Chip chip;

    void attach(unsigned board_pin, Gpio::Source source) { chip.gpio.attach(port_bit(board_pin), std::move(source)); }
    bool level(unsigned board_pin) const { return chip.gpio.level(port_bit(board_pin), chip.clock.now()); }
    bool is_output(unsigned board_pin) const { return chip.gpio.chip_drives(port_bit(board_pin)); }
};

}  // namespace sim
