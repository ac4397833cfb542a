// navsim: powers up the firmware on a simulated board and runs it.
//
// For now the board is brought up by the firmware's own initialisation and
// left running for a simulated second, which shows the clocks and the time
// base alive.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "board.h"
#include "host_cpu.h"
#include "lpc_regs.h"
#include "vnx_hwlib.h"

namespace {

int usage(const char *argv0)
{
    std::fprintf(stderr, "usage: %s [--seconds S]\n", argv0);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    double seconds = 1.0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            char *end = nullptr;
            seconds = std::strtod(argv[++i], &end);
            if (*end != '\0' || seconds <= 0) return usage(argv[0]);
        } else if (a == "--help" || a == "-h") {
            usage(argv[0]);
            return 0;
        } else {
            return usage(argv[0]);
        }
    }

    try {
        sim::Board board;
        sim::HostCpu cpu(board.chip);
        auto &clock = board.chip.clock;

        init_varnex();
        std::fprintf(stderr, "board up after %.1f us: core %u MHz, peripheral clock %u MHz, IRQ %s\n",
                     sim::to_seconds(clock.now()) * 1e6, clock.cclk_hz() / 1000000, clock.pclk_hz() / 1000000,
                     (cpu.cpsr() & sim::HostCpu::kIBit) ? "masked" : "enabled");

        std::uint32_t t0 = T0TC, t1 = T1TC;
        sim::Picos start = clock.now();
        sim::Picos end = start + static_cast<sim::Picos>(seconds * 1e12);
        while (clock.now() < end) {
            (void)(std::uint32_t)T0TC;  // the firmware's way of waiting
        }
        std::uint32_t dt0 = T0TC - t0, dt1 = T1TC - t1;
        std::fprintf(stderr, "%.3f simulated s: T0TC +%u (us), T1TC +%u (ms), %llu CPU cycles\n",
                     sim::to_seconds(clock.now() - start), dt0, dt1,
                     static_cast<unsigned long long>(clock.cycles()));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "navsim: %s\n", e.what());
        return 1;
    }
    return 0;
}
