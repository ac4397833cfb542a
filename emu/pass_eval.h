// One pass of a poll loop, worked out without running it: the emulator
// asks this at a loop head (the target of a backward branch) whether the
// next pass would leave the processor exactly as it found it, so that the
// passes after it can be counted instead of executed.
//
// The evaluator covers the part of ARM that poll loops are made of: data
// processing (every opcode, immediate and shifted-register operands, with
// or without S), single word and byte loads (LDR, LDRB; offsets of every
// form, pre- and post-indexed, with write-back), and branches (B, with any
// condition). Every instruction may be conditional. Anything else (stores,
// multiplies, LDM/STM, BL, BX, status-register access, Thumb) ends the
// evaluation: the pass is then run for real.
//
// Values read from Timer 0's counter are kept symbolic: each such read
// learns how far the counter may advance while every condition and flag
// that depends on it stays as it is, so the caller knows for how many
// counter values the pass stays the same.
//
// Cycle costs follow the emulator's ARM7TDMI table (cycles.h) exactly as
// the emulator charges them, instruction by instruction, with what the
// memory system adds (sim::MemTiming) when one is given.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "chip/peripheral.h"
#include "cycles.h"

#include "chip/mem_timing.h"

namespace emu {

// What a load reads, as the emulator's memory map answers it.
struct LoadAnswer {
    enum class Kind : std::uint8_t {
        Plain,        // memory, or a peripheral register that reads the same each time
        Timer,        // Timer 0's counter: the value at the cycle asked, symbolic
        Pins,         // GPIO port 0 levels: fixed over the pass, each bit a pin
        Unsupported,  // a register that changes by being read, or no memory at all
    };
    Kind kind = Kind::Unsupported;
    std::uint32_t value = 0;
};

struct PassInput {
    std::uint32_t head = 0;              // address of the loop head; the pass ends on coming back here
    std::array<std::uint32_t, 16> regs{};  // r0..r15 at the head (r15 is taken as head)
    std::uint32_t cpsr = 0;              // flags are bits 31..28; ARM state assumed
    // The code, decoded: entry n is the word at address 4n. When empty, the
    // words come from fetch and are decoded as they are met.
    std::span<const CodeWord> code;
    // The instruction word at a flash address (false if there is none).
    std::function<bool(std::uint32_t addr, std::uint32_t &word)> fetch;
    // A load of `size` bytes (1 or 4) at addr, made `cycle_offset` cycles
    // after the pass began. Timer and Pins answers come only for word loads.
    std::function<LoadAnswer(std::uint32_t addr, unsigned size, std::uint64_t cycle_offset)> load;
    unsigned max_instructions = 64;
    // The memory system as the pass finds it, at cycle mem_now; the pass
    // leaves it as it would leave it. None: no stalls.
    sim::MemTiming *mem = nullptr;
    std::uint64_t mem_now = 0;
    std::uint32_t flash_bytes = 0;  // code and data below this go through the MAM
};

struct TimerRead {
    std::uint64_t cycle_offset;  // when in the pass the counter was read
    std::uint32_t value;         // the value it read
    // The counter may read up to value + slack at this point of the pass and
    // every condition, flag and address the pass computes stays the same.
    // UINT32_MAX: nothing depends on it.
    std::uint32_t slack;
};

struct PassResult {
    enum class Outcome : std::uint8_t {
        Idle,         // back at the head with every register it read before writing unchanged
        Changes,      // back at the head, but state it carries from pass to pass changed
        Leaves,       // went outside [head, tail] (the loop ends here)
        Unsupported,  // met an instruction or a load outside the subset, or ran too long
    };
    Outcome outcome = Outcome::Unsupported;
    std::uint64_t cycles = 0;      // the whole pass, back-branch included
    unsigned instructions = 0;     // executed (condition failed or not)
    unsigned bus_reads = 0;        // loads the chip answered (Timer, Pins and peripheral Plain)
    std::array<std::uint32_t, 16> regs{};  // after the pass (r15 = head)
    std::uint32_t cpsr = 0;        // after the pass
    std::uint16_t live_in = 0;     // registers read before being written (bit n = rn)
    bool flags_live_in = false;    // a condition or carry-in read the flags before the pass set them
    // No register or flag it leaves follows a timer read: every pass within
    // the timer reads' slacks leaves the same ones.
    bool repeats = false;
    // Port 0 bits whose level reaches anything the pass computes (a flag, an
    // address, a register at the end); 0 if it read no pins.
    std::uint32_t pins_used = 0;
    unsigned timer_reads = 0;
    std::array<TimerRead, 4> timer{};  // the first timer_reads entries
};

// Works out one pass from `in`. `tail` is the address of the backward
// branch that closes the loop: an instruction outside [head, tail] means
// the pass leaves the loop.
PassResult evaluate_pass(const PassInput &in, std::uint32_t tail);
// The same into `r`, which is overwritten whole but for the timer entries
// past r.timer_reads (left as they were): for a caller that works out
// many passes.
void evaluate_pass(const PassInput &in, std::uint32_t tail, PassResult &r);

// True if `addr` is a peripheral address (APB or VIC), whose loads the
// caller answers through PassInput::load.
constexpr bool is_io_address(std::uint32_t addr) { return sim::block_base::is_io(addr); }

}  // namespace emu
