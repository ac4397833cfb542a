// A memory-mapped block of the simulated chip. Offsets are from its base.
// An offset it does not implement answers nullopt/false, and the chip turns
// that into a BusError naming the full address.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace sim {

class BusError : public std::runtime_error {
public:
    BusError(const std::string &what, std::uint32_t addr)
        : std::runtime_error(what), addr_(addr) {}
    std::uint32_t address() const { return addr_; }

private:
    std::uint32_t addr_;
};

// What a register read gives: the value, or none at an offset the block
// does not implement; used as std::optional<std::uint32_t> is. It lives in
// one 64-bit word: GCC builds an std::optional<std::uint32_t> return value
// in memory field by field and loads it back whole, a store-forwarding stall
// on every register read the processors make.
class RegRead {
public:
    constexpr RegRead(std::nullopt_t) {}
    constexpr RegRead(std::uint32_t value) : bits_(kPresent | value) {}
    constexpr bool has_value() const { return bits_ & kPresent; }
    constexpr explicit operator bool() const { return has_value(); }
    constexpr std::uint32_t operator*() const { return static_cast<std::uint32_t>(bits_); }

private:
    static constexpr std::uint64_t kPresent = std::uint64_t{1} << 32;
    std::uint64_t bits_ = 0;
};

class Peripheral {
public:
    virtual ~Peripheral() = default;
    virtual const char *name() const = 0;
    virtual RegRead read(std::uint32_t offset) = 0;
    virtual bool write(std::uint32_t offset, std::uint32_t value) = 0;
    // The value a read at offset would give now, for a register that a read
    // leaves as it is and that holds until an event or a write changes it;
    // nullopt for every other (the default).
    virtual std::optional<std::uint32_t> peek_steady(std::uint32_t) const { return std::nullopt; }
    // Whether a read at offset may move an interrupt line (an interrupt it
    // acknowledges, a FIFO it drains); writes always may.
    virtual bool read_moves_lines(std::uint32_t) const { return true; }
};

std::string hex32(std::uint32_t v);

// Where each block sits in the chip's address map: peripheral bus blocks
// of 16 KB each in the 2 MB from kVpbBase, the interrupt controller in the
// top 4 KB. Flash is at 0 and RAM at kRamBase (part.h: their sizes).
namespace block_base {
constexpr std::uint32_t kVpbBase = 0xE0000000, kVpbSize = 0x200000;
constexpr std::uint32_t kTimer0 = 0xE0004000, kTimer1 = 0xE0008000, kUart0 = 0xE000C000, kRtc = 0xE0024000,
                        kGpio = 0xE0028000, kPinConnect = 0xE002C000, kAdc = 0xE0034000, kScb = 0xE01FC000,
                        kVic = 0xFFFFF000;
constexpr std::uint32_t kVpbBlockSize = 0x4000, kVicSize = 0x1000;
// Peripheral registers, mapped or not, from here up.
constexpr bool is_io(std::uint32_t addr) { return addr >= kVpbBase; }
}  // namespace block_base

}  // namespace sim
