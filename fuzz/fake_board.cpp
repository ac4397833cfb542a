#include "fake_board.h"

#include <cstdio>
#include <cstdlib>

#include "host_mmio.h"
#include "lpc_regs.h"

namespace fuzz_board {

namespace {
std::string sent;
}

const std::string &console() { return sent; }
void clear_console() { sent.clear(); }

void fail(const char *what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

[[noreturn]] static void unexpected(const char *what, uint32_t addr)
{
    std::fprintf(stderr, "fuzz board: unexpected %s at 0x%08x\n", what, (unsigned)addr);
    std::abort();
}

}  // namespace fuzz_board

namespace vnx_host {

uint32_t read32(uint32_t addr)
{
    if (addr == U0LSR.addr) {
        return U0LSR_THRE | U0LSR_TEMT;
    }
    fuzz_board::unexpected("register read", addr);
}

void write32(uint32_t addr, uint32_t value)
{
    if (addr == U0THR.addr) {
        fuzz_board::sent.push_back(static_cast<char>(value & 0xFF));
        return;
    }
    fuzz_board::unexpected("register write", addr);
}

uint32_t code_address(void (*)(void)) { fuzz_board::fail("code_address called"); }
uint32_t cpsr_read(void) { fuzz_board::fail("cpsr_read called"); }
void cpsr_write(uint32_t) { fuzz_board::fail("cpsr_write called"); }
uint32_t exception_lr(void) { fuzz_board::fail("exception_lr called"); }
void halt(void) { fuzz_board::fail("halt called"); }
void wait_elapsed(uint32_t, uint32_t) { fuzz_board::fail("wait_elapsed called"); }
int wait_pin(uint32_t, uint32_t, int, uint32_t, uint32_t) { fuzz_board::fail("wait_pin called"); }
void wait_time_or_pin(uint32_t, uint32_t, uint32_t, uint32_t) { fuzz_board::fail("wait_time_or_pin called"); }
uint32_t count_changes(uint32_t, uint32_t, uint32_t, uint32_t) { fuzz_board::fail("count_changes called"); }
void wait_bits_set(uint32_t addr, uint32_t mask)
{
    // The console's transmitter is always ready.
    if ((read32(addr) & mask) == 0) fuzz_board::fail("wait_bits_set on a register that never sets");
}
void soft_restart(void) { fuzz_board::fail("soft_restart called"); }

}  // namespace vnx_host
