// System control block: PLL (PLLCON/PLLCFG take effect only through a
// valid feed: 0xAA then 0x55 to PLLFEED on consecutive bus accesses), memory
// accelerator, memory map, power control and the peripheral bus divider.
#pragma once

#include "chip/clock.h"
#include "chip/mem_timing.h"
#include "chip/peripheral.h"

namespace sim {

// Register offsets from the block's base and their fields, as the user
// manual names them.
namespace scb_reg {
constexpr std::uint32_t kMamcr = 0x000, kMamtim = 0x004, kMemmap = 0x040, kPllcon = 0x080, kPllcfg = 0x084,
                        kPllstat = 0x088, kPllfeed = 0x08C, kPcon = 0x0C0, kPconp = 0x0C4, kVpbdiv = 0x100;

constexpr std::uint32_t kMamcrMode = 3, kMamtimCycles = 7, kMemmapMap = 3;

constexpr std::uint32_t kPllconPlle = 1u << 0, kPllconPllc = 1u << 1;
// MSEL holds M - 1, PSEL the divider P as its base-2 logarithm.
constexpr std::uint32_t kPllcfgMsel = 0x1F;
constexpr unsigned kPllcfgPselShift = 5;
constexpr std::uint32_t kPllcfgPsel = 3u << kPllcfgPselShift;
// PLLSTAT: the fed MSEL and PSEL, then PLLE and PLLC (as fed) and PLOCK.
constexpr unsigned kPllstatPlleShift = 8, kPllstatPllcShift = 9, kPllstatPlockShift = 10;
constexpr std::uint32_t kPllfeedFirst = 0xAA, kPllfeedSecond = 0x55;

constexpr std::uint32_t kPconIdl = 1u << 0, kPconPd = 1u << 1;
constexpr std::uint32_t kPconpReset = 0x000003BE;
constexpr std::uint32_t kVpbdivDivider = 3;
}  // namespace scb_reg

class Scb : public Peripheral {
public:
    static constexpr Picos kLockTime = us(100);

    Scb(Clock &clock, const std::uint64_t &bus_accesses) : clock_(clock), bus_accesses_(bus_accesses) {}
    const char *name() const override { return "system control"; }
    RegRead read(std::uint32_t offset) override;
    bool write(std::uint32_t offset, std::uint32_t value) override;
    std::optional<std::uint32_t> peek_steady(std::uint32_t offset) const override;

    bool pll_locked() const;
    bool pll_connected() const { return connected_; }
    std::uint32_t memmap() const { return memmap_; }
    std::uint32_t pcon() const { return pcon_; }
    void clear_idle() { pcon_ &= ~scb_reg::kPconIdl; }
    // What the memory accelerator and the peripheral bus add to each access,
    // as MAMCR, MAMTIM and VPBDIV set it.
    MemTiming &mem_timing() { return mem_timing_; }
    const MemTiming &mem_timing() const { return mem_timing_; }

private:
    void feed();
    void update_connection();
    std::uint32_t pllstat() const;

    Clock &clock_;
    const std::uint64_t &bus_accesses_;
    std::uint32_t mamcr_ = 0, mamtim_ = 7, memmap_ = 0, pcon_ = 0, pconp_ = scb_reg::kPconpReset, vpbdiv_ = 0;
    std::uint32_t pllcon_ = 0, pllcfg_ = 0;          // as written
    std::uint32_t pllcon_eff_ = 0, pllcfg_eff_ = 0;  // as fed
    std::uint64_t feed_aa_access_ = 0;
    bool feed_armed_ = false;
    Picos lock_at_ = 0;
    bool connected_ = false;
    std::uint64_t lock_event_ = 0;
    MemTiming mem_timing_;
};

}  // namespace sim
