// System control block: PLL (PLLCON/PLLCFG take effect only through a
// valid feed: 0xAA then 0x55 to PLLFEED on consecutive bus accesses), memory
// accelerator, memory map, power control and the peripheral bus divider.
#pragma once

#include "chip/clock.h"
#include "chip/peripheral.h"

namespace sim {

class Scb : public Peripheral {
public:
    static constexpr Picos kLockTime = us(100);

    Scb(Clock &clock, const std::uint64_t &bus_accesses) : clock_(clock), bus_accesses_(bus_accesses) {}
    const char *name() const override { return "system control"; }
    std::optional<std::uint32_t> read(std::uint32_t offset) override;
    bool write(std::uint32_t offset, std::uint32_t value) override;

    bool pll_locked() const;
    bool pll_connected() const { return connected_; }
    std::uint32_t memmap() const { return memmap_; }
    std::uint32_t pcon() const { return pcon_; }
    void clear_idle() { pcon_ &= ~1u; }

private:
    void feed();
    void update_connection();

    Clock &clock_;
    const std::uint64_t &bus_accesses_;
    std::uint32_t mamcr_ = 0, mamtim_ = 7, memmap_ = 0, pcon_ = 0, pconp_ = 0x000003BE, vpbdiv_ = 0;
    std::uint32_t pllcon_ = 0, pllcfg_ = 0;          // as written
    std::uint32_t pllcon_eff_ = 0, pllcfg_eff_ = 0;  // as fed
    std::uint64_t feed_aa_access_ = 0;
    bool feed_armed_ = false;
    Picos lock_at_ = 0;
    bool connected_ = false;
    std::uint64_t lock_event_ = 0;
};

}  // namespace sim
