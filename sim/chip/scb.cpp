#include "chip/scb.h"

namespace sim {

bool Scb::pll_locked() const { return (pllcon_eff_ & 1) && clock_.now() >= lock_at_; }

std::optional<std::uint32_t> Scb::read(std::uint32_t offset)
{
    switch (offset) {
    case 0x000: return mamcr_;
    case 0x004: return mamtim_;
    case 0x040: return memmap_;
    case 0x080: return pllcon_;
    case 0x084: return pllcfg_;
    case 0x088:
        return (pllcfg_eff_ & 0x7F) | ((pllcon_eff_ & 1) << 8) | (std::uint32_t{connected_} << 9) |
               (std::uint32_t{pll_locked()} << 10);
    case 0x0C0: return pcon_;
    case 0x0C4: return pconp_;
    case 0x100: return vpbdiv_;
    default: return std::nullopt;  // PLLFEED is write-only
    }
}

bool Scb::write(std::uint32_t offset, std::uint32_t value)
{
    // Any other bus access between the two feed writes spoils the feed.
    if (offset != 0x08C) feed_armed_ = false;
    switch (offset) {
    case 0x000: mamcr_ = value & 3; return true;
    case 0x004: mamtim_ = value & 7; return true;
    case 0x040: memmap_ = value & 3; return true;
    case 0x080: pllcon_ = value & 3; return true;
    case 0x084: pllcfg_ = value & 0x7F; return true;
    case 0x08C:
        if ((value & 0xFF) == 0xAA) {
            feed_armed_ = true;
            feed_aa_access_ = bus_accesses_;
        } else if ((value & 0xFF) == 0x55 && feed_armed_ && bus_accesses_ == feed_aa_access_ + 1) {
            feed_armed_ = false;
            feed();
        } else {
            feed_armed_ = false;
        }
        return true;
    case 0x0C0: pcon_ = value & 3; return true;
    case 0x0C4: pconp_ = value; return true;
    case 0x100: {
        vpbdiv_ = value & 3;
        static constexpr unsigned kDiv[4] = {4, 1, 2, 0};
        if (kDiv[vpbdiv_] != 0) clock_.set_pclk_divider(kDiv[vpbdiv_]);  // 3 is reserved
        return true;
    }
    default: return false;
    }
}

void Scb::feed()
{
    bool was_enabled = pllcon_eff_ & 1;
    bool cfg_changed = pllcfg_ != pllcfg_eff_;
    pllcon_eff_ = pllcon_;
    pllcfg_eff_ = pllcfg_;
    if ((pllcon_eff_ & 1) && (!was_enabled || cfg_changed)) {
        lock_at_ = clock_.now() + kLockTime;
        clock_.cancel(lock_event_);
        lock_event_ = clock_.schedule(lock_at_, [this](Picos) { update_connection(); });
    }
    update_connection();
}

void Scb::update_connection()
{
    // Connection takes effect once the PLL is on, asked to connect and locked.
    bool connect = (pllcon_eff_ & 3) == 3 && pll_locked();
    if (connect == connected_) return;
    connected_ = connect;
    if (connect) {
        std::uint32_t m = (pllcfg_eff_ & 0x1F) + 1;
        std::uint32_t p = 1u << ((pllcfg_eff_ >> 5) & 3);
        std::uint64_t cclk = std::uint64_t{Clock::kCrystalHz} * m;
        std::uint64_t fcco = cclk * 2 * p;
        if (cclk > 70'000'000 || fcco < 156'000'000 || fcco > 320'000'000) {
            throw BusError("PLL connected outside its range: PLLCFG " + hex32(pllcfg_eff_), 0xE01FC084);
        }
        clock_.set_cclk_hz(static_cast<std::uint32_t>(cclk));
    } else {
        clock_.set_cclk_hz(Clock::kCrystalHz);
    }
}

}  // namespace sim
