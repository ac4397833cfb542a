// Where each device meets the board: the board pins the firmware's drivers
// use, named once. The console terminal is UART0's peer.
#pragma once

#include "chip/board.h"

namespace harness::wiring {

inline constexpr unsigned kGps = 0;                 // receiver's transmit line into the software UART
inline constexpr unsigned kSteeringData = 3;        // frames to the steering controller
inline constexpr unsigned kSteeringDirection = 4;   // turn direction level
inline constexpr unsigned kCompass = 6;             // heading as a pulse width
inline constexpr unsigned kEncoder = 8;             // square wave, counted

inline unsigned port_bit(unsigned board_pin) { return sim::Board::port_bit(board_pin); }
// UART0's transmit line, as a port bit (for a logic trace).
inline constexpr unsigned kConsoleTxPortBit = sim::Board::kConsoleTxBit;

}  // namespace harness::wiring
