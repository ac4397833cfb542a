#include "chip/rtc.h"

namespace sim {

std::optional<std::uint32_t> Rtc::read(std::uint32_t offset)
{
    switch (offset) {
    case 0x00: return ilr_;
    case 0x08: return ccr_;
    case 0x0C: return ciir_;
    case 0x10: return amr_;
    case 0x80: return preint_;
    case 0x84: return prefrac_;
    default: return std::nullopt;
    }
}

bool Rtc::write(std::uint32_t offset, std::uint32_t value)
{
    switch (offset) {
    case 0x00: ilr_ &= ~value; return true;  // writing 1 clears a flag
    case 0x08: ccr_ = value & 0x1F; return true;
    case 0x0C: ciir_ = value & 0xFF; return true;
    case 0x10: amr_ = value & 0xFF; return true;
    case 0x80: preint_ = value & 0x1FFF; return true;
    case 0x84: prefrac_ = value & 0x7FFF; return true;
    default: return false;
    }
}

}  // namespace sim
