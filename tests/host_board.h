// A fresh simulated board with the host binding in place: the firmware's
// register accesses reach this board's chip.
#pragma once

#include <gtest/gtest.h>

#include "chip/board.h"
#include "chip/host_cpu.h"

struct HostBoard : ::testing::Test {
    sim::Board board;
    sim::Chip &chip = board.chip;
    sim::HostCpu cpu{board.chip};

    void run_for(sim::Picos t) { chip.clock.advance_to(chip.clock.now() + t); }
};
