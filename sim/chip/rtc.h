// Real-time clock: the registers start-up programs (ILR, CCR, CIIR, AMR,
// PREINT, PREFRAC). The time counters and the alarm are not modelled, so its
// interrupt flags never rise; the time registers are not implemented.
#pragma once

#include "chip/peripheral.h"

namespace sim {

class Rtc : public Peripheral {
public:
    const char *name() const override { return "RTC"; }
    std::optional<std::uint32_t> read(std::uint32_t offset) override;
    bool write(std::uint32_t offset, std::uint32_t value) override;
    bool irq_line() const { return ilr_ != 0; }

private:
    std::uint32_t ilr_ = 0, ccr_ = 0, ciir_ = 0, amr_ = 0, preint_ = 0, prefrac_ = 0;
};

}  // namespace sim
