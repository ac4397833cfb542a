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

class Peripheral {
public:
    virtual ~Peripheral() = default;
    virtual const char *name() const = 0;
    virtual std::optional<std::uint32_t> read(std::uint32_t offset) = 0;
    virtual bool write(std::uint32_t offset, std::uint32_t value) = 0;
};

std::string hex32(std::uint32_t v);

}  // namespace sim
