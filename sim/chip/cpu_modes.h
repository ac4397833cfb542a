// The ARM processor modes as the status register's mode field holds them,
// and its interrupt mask bits: the simulator's own names, apart from the
// firmware's, so that each checks the other.
#pragma once

#include <cstdint>

namespace sim::cpu {

constexpr std::uint32_t kModeMask = 0x1F;
constexpr std::uint32_t kUser = 0x10, kFiq = 0x11, kIrq = 0x12, kSupervisor = 0x13, kAbort = 0x17, kUndefined = 0x1B,
                        kSystem = 0x1F;
constexpr std::uint32_t kIBit = 0x80, kFBit = 0x40, kTBit = 0x20;

constexpr const char *mode_name(std::uint32_t cpsr)
{
    switch (cpsr & kModeMask) {
    case kUser: return "User";
    case kFiq: return "FIQ";
    case kIrq: return "IRQ";
    case kSupervisor: return "Supervisor";
    case kAbort: return "Abort";
    case kUndefined: return "Undefined";
    case kSystem: return "System";
    default: return "unknown";
    }
}

}  // namespace sim::cpu
