// Real-time clock: the registers start-up programs (ILR, CCR, CIIR, AMR,
// PREINT, PREFRAC). The time counters and the alarm are not modelled, so its
// interrupt flags never rise; the time registers are not implemented.
#pragma once

#include "chip/peripheral.h"

namespace sim {

// Register offsets from the block's base and their fields, as the user
// manual names them.
namespace rtc_reg {
constexpr std::uint32_t kIlr = 0x00, kCcr = 0x08, kCiir = 0x0C, kAmr = 0x10, kPreint = 0x80, kPrefrac = 0x84;
constexpr std::uint32_t kIlrRtccif = 1u << 0, kIlrRtcalf = 1u << 1;
constexpr std::uint32_t kCcrClken = 1u << 0, kCcrCtcrst = 1u << 1, kCcrCttest = 3u << 2, kCcrClksrc = 1u << 4;
// One bit per time field: CIIR's increment interrupts, AMR's alarm masks.
constexpr std::uint32_t kCiirFields = 0xFF, kAmrFields = 0xFF;
constexpr std::uint32_t kPreintBits = 0x1FFF, kPrefracBits = 0x7FFF;
}  // namespace rtc_reg

class Rtc : public Peripheral {
public:
    const char *name() const override { return "RTC"; }
    RegRead read(std::uint32_t offset) override;
    bool write(std::uint32_t offset, std::uint32_t value) override;
    bool irq_line() const { return ilr_ != 0; }

private:
    std::uint32_t ilr_ = 0, ccr_ = 0, ciir_ = 0, amr_ = 0, preint_ = 0, prefrac_ = 0;
};

}  // namespace sim
