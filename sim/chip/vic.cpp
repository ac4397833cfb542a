#include "chip/vic.h"

#include <stdexcept>

namespace sim {

using namespace vic_reg;

namespace {
constexpr std::uint32_t kVectAddrEnd = kVectAddr0 + 4 * kSlots, kVectCntlEnd = kVectCntl0 + 4 * kSlots;
}  // namespace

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

int Vic::requested_level() const
{
    const std::uint32_t status = irq_status();
    if (status == 0) return spurious_ ? kDefaultLevel : kNoLevel;
    std::uint32_t vectored = 0;
    int level = kNoLevel;
    for (int slot = 0; slot < static_cast<int>(kSlots); ++slot) {
        const std::uint32_t cntl = vect_cntl_[slot];
        if (!(cntl & kVectCntlIrqSlotEn)) continue;
        const std::uint32_t source = 1u << (cntl & kVectCntlIntRequest);
        vectored |= source;
        if ((status & source) && level == kNoLevel) level = slot;
    }
    if (level != kNoLevel) return level;
    return spurious_ || (status & ~vectored) ? kDefaultLevel : kNoLevel;
}

int Vic::answered_level() const
{
    const int level = requested_level();
    return level < level_in_service() ? level : kNoLevel;
}

std::uint32_t Vic::pending_vector() const
{
    const int level = answered_level();
    return vector_of(level == kNoLevel ? kDefaultLevel : level);
}

RegRead Vic::read(std::uint32_t offset)
{
    if (offset >= kVectAddr0 && offset < kVectAddrEnd) return vect_addr_[(offset - kVectAddr0) / 4];
    if (offset >= kVectCntl0 && offset < kVectCntlEnd) return vect_cntl_[(offset - kVectCntl0) / 4];
    switch (offset) {
    case kIrqStatus: return irq_status();
    case kFiqStatus: return fiq_status();
    case kRawIntr: return raw();
    case kIntSelect: return select_;
    case kIntEnable: return enable_;
    case kSoftInt: return soft_;
    case kVectAddr: {
        // With nothing to answer (a read outside an interrupt's entry) the
        // default vector, and the priority in service stays as it was.
        const int level = answered_level();
        spurious_ = false;
        if (level == kNoLevel) return def_vect_;
        in_service_.push_back(level);
        return vector_of(level);
    }
    case kDefVectAddr: return def_vect_;
    default: return std::nullopt;
    }
}

bool Vic::write(std::uint32_t offset, std::uint32_t value)
{
    if (offset >= kVectAddr0 && offset < kVectAddrEnd) {
        vect_addr_[(offset - kVectAddr0) / 4] = value;
        return true;
    }
    if (offset >= kVectCntl0 && offset < kVectCntlEnd) {
        vect_cntl_[(offset - kVectCntl0) / 4] = value & (kVectCntlIrqSlotEn | kVectCntlIntRequest);
        return true;
    }
    switch (offset) {
    case kIntSelect: select_ = value; return true;
    case kIntEnable: enable_ |= value; return true;  // 1 bits enable, 0 bits leave alone
    case kIntEnClr: enable_ &= ~value; return true;  // 1 bits disable
    case kSoftInt: soft_ |= value; return true;
    case kSoftIntClr: soft_ &= ~value; return true;
    case kVectAddr:
        if (!in_service_.empty()) in_service_.pop_back();
        return true;
    case kDefVectAddr: def_vect_ = value; return true;
    default: return false;
    }
}

}  // namespace sim
