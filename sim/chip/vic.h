// Vectored interrupt controller: 32 level-sensitive sources, IRQ/FIQ
// select, enable and clear, software interrupts, 16 vector slots whose
// number is their priority, and a default vector below them all for the
// requests no slot serves. Reading VICVectAddr hands out the address of the
// highest-priority request and puts its priority in service; writing it ends
// the priority in service. While one is in service the IRQ line is raised
// only for requests of higher priority: an interrupt that is never ended
// keeps those of its own and of lower priority out for good, and a default
// one keeps out the other requests without a slot.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "chip/peripheral.h"

namespace sim {

// Register offsets from the block's base and their fields, as the user
// manual names them.
namespace vic_reg {
constexpr std::uint32_t kIrqStatus = 0x000, kFiqStatus = 0x004, kRawIntr = 0x008, kIntSelect = 0x00C,
                        kIntEnable = 0x010, kIntEnClr = 0x014, kSoftInt = 0x018, kSoftIntClr = 0x01C,
                        kVectAddr = 0x030, kDefVectAddr = 0x034, kVectAddr0 = 0x100, kVectCntl0 = 0x200;
constexpr unsigned kSlots = 16;
// A slot's control word: the source it serves, and IRQslot_en.
constexpr std::uint32_t kVectCntlIntRequest = 0x1F, kVectCntlIrqSlotEn = 1u << 5;
}  // namespace vic_reg

class Vic : public Peripheral {
public:
    const char *name() const override { return "VIC"; }
    RegRead read(std::uint32_t offset) override;
    bool write(std::uint32_t offset, std::uint32_t value) override;

    // A source's request line, asked whenever the controller looks.
    void connect(unsigned source, std::function<bool()> line);

    std::uint32_t raw() const;
    std::uint32_t irq_status() const { return raw(enable_ & ~select_); }
    std::uint32_t fiq_status() const { return raw(enable_ & select_); }
    bool irq_line() const { return answered_level() != kNoLevel; }
    bool fiq_line() const { return fiq_status() != 0; }

    // What a read of VICVectAddr returns, without the read's side effect.
    std::uint32_t pending_vector() const;
    // A request with no vector slot and no source behind it, as a glitch on
    // the request line would give: answered with the default vector.
    void raise_spurious() { spurious_ = true; }

private:
    // Priorities: a slot's number, then the default vector, then none.
    static constexpr int kDefaultLevel = 16, kNoLevel = 17;
    // Raw requests among `which`, asking only those sources.
    std::uint32_t raw(std::uint32_t which) const;
    int requested_level() const;  // of the highest-priority IRQ request
    int level_in_service() const { return in_service_.empty() ? kNoLevel : in_service_.back(); }
    // The request a read of VICVectAddr answers: above the level in service.
    int answered_level() const;
    std::uint32_t vector_of(int level) const { return level < kDefaultLevel ? vect_addr_[level] : def_vect_; }

    std::vector<std::pair<unsigned, std::function<bool()>>> lines_;
    std::uint32_t select_ = 0, enable_ = 0, soft_ = 0;
    std::uint32_t def_vect_ = 0;
    std::array<std::uint32_t, 16> vect_addr_{};
    std::array<std::uint32_t, 16> vect_cntl_{};
    std::vector<int> in_service_;  // priorities handed out and not yet ended, the highest last
    bool spurious_ = false;
};

}  // namespace sim
