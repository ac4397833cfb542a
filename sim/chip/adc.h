#pragma once

#include "chip/peripheral.h"

namespace sim {

namespace adc_reg {
constexpr std::uint32_t kAd0stat = 0x30;
}  // namespace adc_reg

// A/D converter: only its status word AD0STAT, which is read-only on the
// chip: writes are ignored, and it reads 0 since no conversion ever runs.
class Adc : public Peripheral {
public:
    const char *name() const override { return "A/D converter"; }
    RegRead read(std::uint32_t offset) override
    {
        if (offset == adc_reg::kAd0stat) return 0;
        return std::nullopt;
    }
    bool write(std::uint32_t offset, std::uint32_t) override { return offset == adc_reg::kAd0stat; }
};

}  // namespace sim
