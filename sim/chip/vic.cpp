#include "chip/vic.h"

#include <stdexcept>

namespace sim {

void Vic::connect(unsigned source, std::function<bool()> line)
{
    if (source >= 32) throw std::out_of_range("VIC source number");
    lines_.emplace_back(source, std::move(line));
}

std::uint32_t Vic::raw(std::uint32_t which) const
{
    std::uint32_t r = soft_ & which;
    for (const auto &[source, line] : lines_) {
        if ((which & (1u << source)) && line()) r |= 1u << source;
    }
    return r;
}

std::uint32_t Vic::raw() const { return raw(~0u); }

int Vic::pending_slot() const
{
    std::uint32_t status = irq_status();
    if (status == 0) return spurious_ ? 16 : -1;
    int ceiling = in_service_.empty() ? 17 : in_service_.back();
    for (int slot = 0; slot < 16 && slot < ceiling; ++slot) {
        std::uint32_t cntl = vect_cntl_[slot];
        if ((cntl & 0x20) && (status & (1u << (cntl & 0x1F)))) return slot;
    }
    return 16;
}

std::uint32_t Vic::pending_vector() const
{
    int slot = pending_slot();
    return slot >= 0 && slot < 16 ? vect_addr_[slot] : def_vect_;
}

std::optional<std::uint32_t> Vic::read(std::uint32_t offset)
{
    if (offset >= 0x100 && offset < 0x140) return vect_addr_[(offset - 0x100) / 4];
    if (offset >= 0x200 && offset < 0x240) return vect_cntl_[(offset - 0x200) / 4];
    switch (offset) {
    case 0x000: return irq_status();
    case 0x004: return fiq_status();
    case 0x008: return raw();
    case 0x00C: return select_;
    case 0x010: return enable_;
    case 0x018: return soft_;
    case 0x030: {
        int slot = pending_slot();
        spurious_ = false;
        in_service_.push_back(slot < 0 ? 16 : slot);
        return slot >= 0 && slot < 16 ? vect_addr_[slot] : def_vect_;
    }
    case 0x034: return def_vect_;
    default: return std::nullopt;
    }
}

bool Vic::write(std::uint32_t offset, std::uint32_t value)
{
    if (offset >= 0x100 && offset < 0x140) { vect_addr_[(offset - 0x100) / 4] = value; return true; }
    if (offset >= 0x200 && offset < 0x240) { vect_cntl_[(offset - 0x200) / 4] = value & 0x3F; return true; }
    switch (offset) {
    case 0x00C: select_ = value; return true;
    case 0x010: enable_ |= value; return true;   // 1 bits enable, 0 bits leave alone
    case 0x014: enable_ &= ~value; return true;  // 1 bits disable
    case 0x018: soft_ |= value; return true;
    case 0x01C: soft_ &= ~value; return true;
    case 0x030:
        if (!in_service_.empty()) in_service_.pop_back();
        return true;
    case 0x034: def_vect_ = value; return true;
    default: return false;
    }
}

}  // namespace sim
