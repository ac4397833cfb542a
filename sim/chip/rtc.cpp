#include "chip/rtc.h"

namespace sim {

using namespace rtc_reg;

RegRead Rtc::read(std::uint32_t offset)
{
    switch (offset) {
    case kIlr: return ilr_;
    case kCcr: return ccr_;
    case kCiir: return ciir_;
    case kAmr: return amr_;
    case kPreint: return preint_;
    case kPrefrac: return prefrac_;
    default: return std::nullopt;
    }
}

bool Rtc::write(std::uint32_t offset, std::uint32_t value)
{
    switch (offset) {
    case kIlr: ilr_ &= ~value; return true;  // writing 1 clears a flag
    case kCcr: ccr_ = value & (kCcrClken | kCcrCtcrst | kCcrCttest | kCcrClksrc); return true;
    case kCiir: ciir_ = value & kCiirFields; return true;
    case kAmr: amr_ = value & kAmrFields; return true;
    case kPreint: preint_ = value & kPreintBits; return true;
    case kPrefrac: prefrac_ = value & kPrefracBits; return true;
    default: return false;
    }
}

}  // namespace sim
