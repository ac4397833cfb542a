// What the chip's memory system adds to the core's own cycle count: the
// memory accelerator (MAM) in front of the flash, and the bridge to the
// peripheral bus (VPB). The core's cycle table counts every memory cycle as
// one clock; this model says how many clocks more each access takes.
//
// The MAM, as the user manual describes it for the family's one-bank parts:
// - The flash is read a 128-bit line (16 bytes, four ARM instructions) at a
//   time, in MAMTIM clocks (1..7). A read that replaces a one-clock memory
//   cycle therefore stalls the core MAMTIM - 1 clocks; with MAMTIM = 1 the
//   MAM drops out of the timing altogether, as the manual says.
// - Three line buffers: the prefetch buffer (the line sequential execution
//   is in), the branch trail buffer (the line the last non-sequential fetch
//   went to, which a loop's backward branch finds again), and the data
//   buffer (the line of the last data read from flash). Code and data never
//   share a buffer.
// - Prefetch: once the core is in a line, the next line is read as soon as
//   the flash is free; a fetch of that line before the read is done stalls
//   for the rest of it. A fetch elsewhere discards the prefetched line (and
//   a demand fetch does not wait for a prefetch in progress). A data read
//   from flash aborts a prefetch in progress, which starts again once the
//   data read is done.
// - MAMCR 0 (off): every fetch and every data read is a flash read; no
//   prefetch. 1 (partial): sequential fetches come from the buffers and the
//   prefetch; every non-sequential fetch (every branch) and every data read
//   takes a flash read's time, even when the line is buffered. 2 (full):
//   any fetch or data read whose line is in its buffers is served from
//   them; only the rest read the flash. Changing the mode empties every
//   buffer. At reset MAMCR = 0 and MAMTIM = 7.
//
// The VPB: a peripheral access is one bus transfer of two peripheral clocks
// (address phase and data phase), PCLK = CCLK / VPBDIV's divider (4 at
// reset, 1, 2); it takes the place of the one clock the core counts for the
// memory cycle: 2 x divider - 1 clocks more. The bridge's wait for the next
// peripheral clock edge is not modelled (it would make the cost depend on
// the clock's phase). The interrupt controller sits on the AHB and costs
// nothing more; so do the on-chip RAM and the core's own cycles.
//
// Time is the clock's cycle count, passed in by the caller at the moment of
// each access: only differences between them matter, so a state and the
// same state `d` cycles later (shift) behave alike.
#pragma once

#include <cstdint>
#include <span>

namespace sim {

class MemTiming {
public:
    static constexpr std::uint32_t kLineBytes = 16;
    static constexpr std::uint32_t kVpbBase = 0xE0000000, kVpbEnd = 0xE0200000;
    enum class Mode : std::uint8_t { Off = 0, Partial = 1, Full = 2 };

    // MAMCR's mode bits (3 is reserved: the MAM stays as it was). A change
    // of mode empties every buffer.
    void set_mamcr(std::uint32_t mode_bits);
    // MAMTIM's cycle field; 0 is reserved and is taken as 1.
    void set_mamtim(std::uint32_t cycles);
    // The peripheral clock's divider: 1, 2 or 4.
    void set_pclk_divider(unsigned divider) { pclk_div_ = divider; }
    Mode mode() const { return mode_; }
    unsigned mamtim() const { return mamtim_; }

    // Clocks more than the core's one for fetching the instruction at `addr`
    // (a flash address), the fetch made at cycle `now`. Sequential when it
    // follows the last fetch by one word.
    unsigned fetch(std::uint32_t addr, std::uint64_t now)
    {
        // Most fetches, inline: a line the buffers hold, with the line after
        // it already being prefetched, costs nothing and changes nothing
        // but the last fetch (fetch_line answers the same, at a call's cost).
        const std::uint32_t line = addr / kLineBytes;
        if (prefetching_ == line + 1 && (line == prefetch_buf_ || line == trail_buf_) && mode_ != Mode::Off &&
            (addr == last_fetch_ + 4 || mode_ == Mode::Full)) {
            last_fetch_ = addr;
            return 0;
        }
        return fetch_line(addr, now);
    }
    // The same for `words` consecutive data reads of flash from `addr` (an
    // LDM reads several), the first made at cycle `now`, each next one a
    // clock after the last is done.
    unsigned flash_reads(std::uint32_t addr, unsigned words, std::uint64_t now);
    // Clocks more for one access to a register at `addr` (peripheral bus or
    // interrupt controller).
    unsigned bus_access(std::uint32_t addr) const { return addr >= kVpbBase && addr < kVpbEnd ? vpb_access() : 0; }
    unsigned vpb_access() const { return 2 * pclk_div_ - 1; }

    // A straight run of instructions as a translated block has it, charged
    // at once: instruction k is fetched from start + 4k and, before the
    // stalls, takes core_cycles[k]; data[] lists the block's flash data reads
    // and register accesses, each by the instruction that makes it, in
    // order. The first fetch is made at cycle `now`. Returns every stall of
    // the block, so that the block costs its table cycles plus this.
    struct BlockAccess {
        std::uint16_t insn;  // index into the block
        std::uint8_t words;  // flash words read from addr on; 0: one register access at addr
        std::uint32_t addr;
    };
    std::uint64_t block(std::uint32_t start, std::span<const std::uint8_t> core_cycles,
                        std::span<const BlockAccess> data, std::uint64_t now);

    // The state `d` cycles later with nothing in between.
    void shift(std::uint64_t d);
    // Whether this state, at cycle `now`, and `o` at `o_now` behave alike
    // from then on.
    bool same_as(const MemTiming &o, std::uint64_t now, std::uint64_t o_now) const;

private:
    static constexpr std::uint32_t kNoLine = UINT32_MAX;
    // Makes `line` the core's current code line: the line after it is
    // prefetched unless it already is.
    void enter_line(std::uint32_t line, std::uint64_t now);
    void empty();
    unsigned fetch_line(std::uint32_t addr, std::uint64_t now);  // fetch, every case
    unsigned flash_read(std::uint32_t addr, std::uint64_t now);

    Mode mode_ = Mode::Off;
    unsigned mamtim_ = 7;
    unsigned pclk_div_ = 4;
    std::uint32_t last_fetch_ = 0xFFFFFFF0;  // no flash fetch is sequential to it
    std::uint32_t prefetch_buf_ = kNoLine, trail_buf_ = kNoLine, data_buf_ = kNoLine;
    std::uint32_t prefetching_ = kNoLine;  // the line being prefetched, or read and waiting
    std::uint64_t prefetch_done_ = 0;      // when its read is done
    std::uint64_t flash_free_ = 0;         // when the flash is done with its last read
};

}  // namespace sim
