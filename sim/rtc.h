// Real-time clock: the registers start-up programs (ILR, CCR, CIIR, AMR,
// PREINT, PREFRAC). The time counters and the alarm are not modelled, so its
// interrupt flags never rise; the time registers are not implemented.
#pragma once

#include "peripheral.h"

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

// A/D converter: only its status word AD0STAT, which is read-only on the
// chip: writes are ignored, and it reads 0 since no conversion ever runs.
class Adc : public Peripheral {
public:
    const char *name() const override { return "A/D converter"; }
    std::optional<std::uint32_t> read(std::uint32_t offset) override
    {
        if (offset == 0x30) return 0;
        return std::nullopt;
    }
    bool write(std::uint32_t offset, std::uint32_t) override { return offset == 0x30; }
};

}  // namespace sim
