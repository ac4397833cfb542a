#include "chip/mem_timing.h"

#include <algorithm>

namespace sim {

void MemTiming::set_mamcr(std::uint32_t mode_bits)
{
    mode_bits &= 3;
    if (mode_bits == 3) return;
    const Mode m = static_cast<Mode>(mode_bits);
    if (m == mode_) return;
    mode_ = m;
    empty();
}

void MemTiming::set_mamtim(std::uint32_t cycles) { mamtim_ = std::max(1u, cycles & 7); }

void MemTiming::empty() { prefetch_buf_ = trail_buf_ = data_buf_ = prefetching_ = kNoLine; }

void MemTiming::enter_line(std::uint32_t line, std::uint64_t now)
{
    // The prefetch waits for a demand or data read the flash is busy with;
    // a prefetch it replaces is abandoned.
    const std::uint32_t next = line + 1;
    if (prefetching_ == next) return;
    prefetching_ = next;
    prefetch_done_ = std::max(now, flash_free_) + mamtim_;
}

unsigned MemTiming::fetch_line(std::uint32_t addr, std::uint64_t now)
{
    const std::uint32_t line = addr / kLineBytes;
    const bool sequential = addr == last_fetch_ + 4;
    last_fetch_ = addr;
    const unsigned flash = mamtim_ - 1;  // a line read in place of the one clock the core counts
    if (mode_ == Mode::Off) {
        flash_free_ = now + mamtim_;
        return flash;
    }
    // Partial: a non-sequential fetch always takes a flash read's time.
    const bool may_use_buffers = sequential || mode_ == Mode::Full;
    if (may_use_buffers && (line == prefetch_buf_ || line == trail_buf_)) {
        enter_line(line, now + 1);
        return 0;
    }
    if (may_use_buffers && line == prefetching_) {
        // Captured into the prefetch buffer, once its read is done.
        const unsigned wait = prefetch_done_ > now + 1 ? static_cast<unsigned>(prefetch_done_ - now - 1) : 0;
        prefetch_buf_ = line;
        prefetching_ = kNoLine;
        enter_line(line, now + 1 + wait);
        return wait;
    }
    // A demand read of the line, into the buffer of its kind of fetch.
    (sequential ? prefetch_buf_ : trail_buf_) = line;
    prefetching_ = kNoLine;
    flash_free_ = now + mamtim_;
    enter_line(line, flash_free_);
    return flash;
}

unsigned MemTiming::flash_read(std::uint32_t addr, std::uint64_t now)
{
    const std::uint32_t line = addr / kLineBytes;
    if (mode_ == Mode::Full && line == data_buf_) return 0;
    // Off and partial: every data read takes a flash read's time.
    if (mode_ == Mode::Full) data_buf_ = line;
    flash_free_ = now + mamtim_;
    // A prefetch in progress is aborted and starts again after the read.
    if (prefetching_ != kNoLine && prefetch_done_ > now) prefetch_done_ = flash_free_ + mamtim_;
    return mamtim_ - 1;
}

unsigned MemTiming::flash_reads(std::uint32_t addr, unsigned words, std::uint64_t now)
{
    unsigned stall = 0;
    for (unsigned w = 0; w < words; ++w) stall += flash_read(addr + 4 * w, now + w + stall);
    return stall;
}

std::uint64_t MemTiming::block(std::uint32_t start, std::span<const std::uint8_t> core_cycles,
                               std::span<const BlockAccess> data, std::uint64_t now)
{
    std::uint64_t total = 0;
    std::size_t j = 0;
    for (std::size_t k = 0; k < core_cycles.size(); ++k) {
        unsigned stall = fetch(start + 4 * static_cast<std::uint32_t>(k), now);
        // Data moves in the instruction's second clock at the earliest.
        for (; j < data.size() && data[j].insn == k; ++j) {
            const BlockAccess &a = data[j];
            stall += a.words ? flash_reads(a.addr, a.words, now + stall + 1) : bus_access(a.addr);
        }
        total += stall;
        now += core_cycles[k] + stall;
    }
    return total;
}

void MemTiming::shift(std::uint64_t d)
{
    prefetch_done_ += d;
    flash_free_ += d;
}

bool MemTiming::same_as(const MemTiming &o, std::uint64_t now, std::uint64_t o_now) const
{
    // A time already past behaves as the present does.
    auto ahead = [](std::uint64_t t, std::uint64_t at) { return t > at ? t - at : 0; };
    return mode_ == o.mode_ && mamtim_ == o.mamtim_ && pclk_div_ == o.pclk_div_ && last_fetch_ == o.last_fetch_ &&
           prefetch_buf_ == o.prefetch_buf_ && trail_buf_ == o.trail_buf_ && data_buf_ == o.data_buf_ &&
           prefetching_ == o.prefetching_ && ahead(prefetch_done_, now) == ahead(o.prefetch_done_, o_now) &&
           ahead(flash_free_, now) == ahead(o.flash_free_, o_now);
}

}  // namespace sim
