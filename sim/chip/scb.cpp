#include "chip/scb.h"

namespace sim {

using namespace scb_reg;

bool Scb::pll_locked() const { return (pllcon_eff_ & kPllconPlle) && clock_.now() >= lock_at_; }

std::uint32_t Scb::pllstat() const
{
    // PLLE and PLLC read back as fed.
    return (pllcfg_eff_ & (kPllcfgPsel | kPllcfgMsel)) | ((pllcon_eff_ & kPllconPlle) << kPllstatPlleShift) |
           (((pllcon_eff_ & kPllconPllc) >> 1) << kPllstatPllcShift) |
           (std::uint32_t{pll_locked()} << kPllstatPlockShift);
}

std::optional<std::uint32_t> Scb::peek_steady(std::uint32_t offset) const
{
    if (offset == kPllstat) return pllstat();  // locks at an event
    return std::nullopt;
}

RegRead Scb::read(std::uint32_t offset)
{
    switch (offset) {
    case kMamcr: return mamcr_;
    case kMamtim: return mamtim_;
    case kMemmap: return memmap_;
    case kPllcon: return pllcon_;
    case kPllcfg: return pllcfg_;
    case kPllstat: return pllstat();
    case kPcon: return pcon_;
    case kPconp: return pconp_;
    case kVpbdiv: return vpbdiv_;
    default: return std::nullopt;  // PLLFEED is write-only
    }
}

bool Scb::write(std::uint32_t offset, std::uint32_t value)
{
    // Any other bus access between the two feed writes spoils the feed.
    if (offset != kPllfeed) feed_armed_ = false;
    switch (offset) {
    case kMamcr:
        mamcr_ = value & kMamcrMode;
        mem_timing_.set_mamcr(mamcr_);
        return true;
    case kMamtim:
        mamtim_ = value & kMamtimCycles;
        mem_timing_.set_mamtim(mamtim_);
        return true;
    case kMemmap: memmap_ = value & kMemmapMap; return true;
    case kPllcon: pllcon_ = value & (kPllconPlle | kPllconPllc); return true;
    case kPllcfg: pllcfg_ = value & (kPllcfgPsel | kPllcfgMsel); return true;
    case kPllfeed:
        if ((value & 0xFF) == kPllfeedFirst) {
            feed_armed_ = true;
            feed_aa_access_ = bus_accesses_;
        } else if ((value & 0xFF) == kPllfeedSecond && feed_armed_ && bus_accesses_ == feed_aa_access_ + 1) {
            feed_armed_ = false;
            feed();
        } else {
            feed_armed_ = false;
        }
        return true;
    case kPcon: pcon_ = value & (kPconIdl | kPconPd); return true;
    case kPconp: pconp_ = value; return true;
    case kVpbdiv: {
        vpbdiv_ = value & kVpbdivDivider;
        static constexpr unsigned kDiv[4] = {4, 1, 2, 0};
        if (kDiv[vpbdiv_] != 0) {  // 3 is reserved
            clock_.set_pclk_divider(kDiv[vpbdiv_]);
            mem_timing_.set_pclk_divider(kDiv[vpbdiv_]);
        }
        return true;
    }
    default: return false;
    }
}

void Scb::feed()
{
    bool was_enabled = pllcon_eff_ & kPllconPlle;
    bool cfg_changed = pllcfg_ != pllcfg_eff_;
    pllcon_eff_ = pllcon_;
    pllcfg_eff_ = pllcfg_;
    if ((pllcon_eff_ & kPllconPlle) && (!was_enabled || cfg_changed)) {
        lock_at_ = clock_.now() + kLockTime;
        clock_.cancel(lock_event_);
        // PLOCK rises here, and a wait on PLLSTAT must see it; the clock
        // itself changes only at a feed.
        lock_event_ = clock_.schedule(lock_at_, [](Picos) {});
    }
    update_connection();
}

void Scb::update_connection()
{
    // The PLL connects at the feed that asks for it, locked or not: the
    // chip does not wait for the lock, and a core clocked from a PLL that
    // has not locked runs at no frequency one could model.
    constexpr std::uint32_t kOnAndConnect = kPllconPlle | kPllconPllc;
    bool connect = (pllcon_eff_ & kOnAndConnect) == kOnAndConnect;
    if (connect && !pll_locked()) {
        throw BusError("PLL connected before it locked (PLLSTAT PLOCK still 0): the core clock would be the "
                       "unlocked oscillator's",
                       block_base::kScb + kPllfeed);
    }
    if (connect == connected_) return;
    connected_ = connect;
    if (connect) {
        std::uint32_t m = (pllcfg_eff_ & kPllcfgMsel) + 1;
        std::uint32_t p = 1u << ((pllcfg_eff_ & kPllcfgPsel) >> kPllcfgPselShift);
        std::uint64_t cclk = std::uint64_t{Clock::kCrystalHz} * m;
        std::uint64_t fcco = cclk * 2 * p;
        if (cclk > 70'000'000 || fcco < 156'000'000 || fcco > 320'000'000) {
            throw BusError("PLL connected outside its range: PLLCFG " + hex32(pllcfg_eff_), block_base::kScb + kPllcfg);
        }
        clock_.set_cclk_hz(static_cast<std::uint32_t>(cclk));
    } else {
        clock_.set_cclk_hz(Clock::kCrystalHz);
    }
}

}  // namespace sim
