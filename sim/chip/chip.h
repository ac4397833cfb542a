// The simulated chip: one clock, its peripherals, addressed by physical
// address. Both processors drive it: the host binding's register proxy and
// the emulator's memory-mapped I/O. An address that nothing implements is a
// BusError naming the address, never a silent zero.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chip/adc.h"
#include "chip/clock.h"
#include "chip/flash.h"
#include "chip/gpio.h"
#include "chip/part.h"
#include "chip/peripheral.h"
#include "chip/rtc.h"
#include "chip/scb.h"
#include "chip/timer.h"
#include "chip/uart0.h"
#include "chip/vic.h"

namespace sim {

// A bus access the chip refuses, as data: the emulator turns it into a data
// abort, which an image can make at every instruction, so it must not cost
// an exception and a message each time. message() is BusError's text.
struct BusFault {
    enum class Kind { Unmapped, Unaligned, Unimplemented };
    Kind kind;
    bool write;
    std::uint32_t addr, value;
    const char *block;  // the block's name; none when unmapped
    std::string message() const;
};

class Chip {
public:
    explicit Chip(const Part &part = kDefaultPart);
    Chip(const Chip &) = delete;
    Chip &operator=(const Chip &) = delete;

    std::uint32_t read32(std::uint32_t addr);
    void write32(std::uint32_t addr, std::uint32_t value);
    // The same accesses, a refused one told rather than thrown (a block may
    // still throw a BusError of its own, as a PLL connected out of range).
    std::optional<BusFault> try_read32(std::uint32_t addr, std::uint32_t &value);
    std::optional<BusFault> try_write32(std::uint32_t addr, std::uint32_t value);
    // True when addr lies in a peripheral block the chip maps.
    bool maps(std::uint32_t addr) const;

    // Every bus access, in order, for tests and traces.
    using AccessHook = std::function<void(bool write, std::uint32_t addr, std::uint32_t value)>;
    void on_access(AccessHook hook) { hooks_.push_back(std::move(hook)); }

    Clock clock;
    Gpio gpio{clock};
    Timer timer0{"Timer 0", clock};
    Timer timer1{"Timer 1", clock};
    Uart0 uart0{clock, gpio};
    Vic vic;
    Rtc rtc;
    Adc adc;
    Scb scb{clock, accesses_};

    // Which of the family's parts this is: its flash and RAM.
    const Part &part() const { return part_; }
    // Its flash, as the boot loader writes it and the emulator runs it.
    Flash flash;

    std::uint64_t bus_accesses() const { return accesses_; }
    // Bus accesses that may have moved an interrupt line: the lines need be
    // worked out again only when this or the clock's changes() moved.
    std::uint64_t line_moves() const { return line_moves_; }

    // The value a read of addr would give now, for the registers that read
    // the same each time until an event or a write changes them (as the
    // block that has it tells: Peripheral::peek_steady); nullopt for every
    // other.
    std::optional<std::uint32_t> peek_steady(std::uint32_t addr) const;
    // Reads of a poll loop that were passed over rather than made: counted
    // as if made. Only when nobody watches the bus access by access.
    void count_skipped_reads(std::uint64_t n)
    {
        accesses_ += n;
        skipped_ += n;
    }
    std::uint64_t skipped_reads() const { return skipped_; }
    bool watched() const { return !hooks_.empty(); }

private:
    struct Region {
        std::uint32_t base, size;
        Peripheral *block;
    };
    const Region *find(std::uint32_t addr) const
    {
        using block_base::kVpbBlockSize;
        if (addr - kVpbStart < kVpbSlots * kVpbBlockSize) return vpb_[(addr - kVpbStart) / kVpbBlockSize];
        for (const Region *r : others_) {
            if (addr - r->base < r->size) return r;
        }
        return nullptr;
    }

    // Every access is decoded, so the peripheral bus's blocks are found by
    // their slot in it; the regions elsewhere (the VIC) by a search.
    static constexpr std::uint32_t kVpbStart = 0xE0000000, kVpbSlots = 128;
    const Part &part_;
    std::uint64_t accesses_ = 0, skipped_ = 0, line_moves_ = 0;
    std::vector<Region> regions_;
    std::array<const Region *, kVpbSlots> vpb_{};
    std::vector<const Region *> others_;
    std::vector<AccessHook> hooks_;
    void tell_hooks(bool write, std::uint32_t addr, std::uint32_t value);
};

// VIC source numbers of the chip.
constexpr unsigned kSrcUart0 = 6;
constexpr unsigned kSrcRtc = 13;

}  // namespace sim
