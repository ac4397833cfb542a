// The smallest board the fuzzed firmware code needs: a console transmitter
// that is always ready and keeps what it is given. Any other register access
// is a fault of the harness, reported with its address.
#pragma once

#include <string>

namespace fuzz_board {

// Bytes written to U0THR since the last clear.
const std::string &console();
void clear_console();

// Stops the run with a message; libFuzzer keeps the input.
[[noreturn]] void fail(const char *what);

}  // namespace fuzz_board
