// Timer 0/1: the counter and prescaler (IR, TCR, TC, PR, PC). TC counts
// once every PR+1 peripheral clocks while TCR bit 0 is set and bit 1 (reset)
// is clear; it is brought up to date lazily, whenever it is looked at.
#pragma once

#include "chip/clock.h"
#include "chip/peripheral.h"

namespace sim {

// Register offsets from the block's base and their fields, as the user
// manual names them.
namespace timer_reg {
constexpr std::uint32_t kIr = 0x00, kTcr = 0x04, kTc = 0x08, kPr = 0x0C, kPc = 0x10;
constexpr std::uint32_t kTcrCounterEnable = 1u << 0, kTcrCounterReset = 1u << 1;
}  // namespace timer_reg

class Timer : public Peripheral {
public:
    Timer(const char *name, const Clock &clock) : name_(name), clock_(clock) {}
    const char *name() const override { return name_; }
    RegRead read(std::uint32_t offset) override;
    bool write(std::uint32_t offset, std::uint32_t value) override;
    bool read_moves_lines(std::uint32_t) const override { return false; }  // no line of the VIC is a timer's

    std::uint32_t tc() { sync(); return tc_; }

    // Predictions for a poll loop, valid until the timer or the clock
    // divider is written: what TC reads at a later cycle count, and the
    // first cycle count at which it has counted n more times than at `from`
    // (UINT64_MAX when it does not count).
    std::uint32_t tc_at(std::uint64_t cycle) const;
    std::uint64_t cycle_after_counts(std::uint64_t from, std::uint64_t n) const;
    // The first cycle count from `from` on at which TC - start (modulo 2^32)
    // is at least `threshold`: `from` when it already is, UINT64_MAX when it
    // never comes (the timer does not count). The two above in one, for a
    // loop that waits on the timer.
    std::uint64_t cycle_when_elapsed(std::uint64_t from, std::uint32_t start, std::uint64_t threshold) const;

private:
    void sync();
    bool counting() const { return (tcr_ & timer_reg::kTcrCounterEnable) && !(tcr_ & timer_reg::kTcrCounterReset); }

    const char *name_;
    const Clock &clock_;
    std::uint32_t tcr_ = 0, tc_ = 0, pr_ = 0, pc_ = 0;
    std::uint64_t synced_ticks_ = 0;
};

}  // namespace sim
