// How far may the GPS transmitter's rate drift from 4800 baud, either way,
// before recv_byte loses or garbles a byte of a continuous stream? The
// console receives a continuous 19200-baud stream at the same time, so the
// receive interrupt runs between GPS characters as it does in service.
//
// Usage: serial_tolerance [BYTES]   (default 2000 bytes per trial)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "board.h"
#include "host_cpu.h"
#include "serial_tx.h"
#include "terminal.h"
#include "varnex.h"
#include "vnx_hwlib.h"

namespace {

struct Trial {
    int wrong = 0;
    int console_lost = 0;
};

Trial run(double rate_error_pct, int count)
{
    sim::Board board;
    sim::HostCpu cpu(board.chip);
    sim::ConsoleTerminal term(board.chip);
    init_varnex();

    sim::SerialTransmitter gps({.baud = 4800, .rate_error_pct = rate_error_pct, .keep_record = false});
    board.attach(0, gps.source());
    std::mt19937 rng(1234);
    std::vector<std::uint8_t> bytes(count);
    for (auto &b : bytes) b = static_cast<std::uint8_t>(rng());
    sim::Picos t0 = board.chip.clock.now() + sim::ms(1);
    gps.send(bytes, t0);
    // Console traffic for the whole stream.
    std::string console(static_cast<std::size_t>(count * 4), 'c');
    term.send(console, t0);

    SERbauds[0] = 4800;
    Trial t;
    int console_seen = 0;
    for (int i = 0; i < count; ++i) {
        if (recv_byte(0, 1) != bytes[i]) ++t.wrong;
        while (uart0Getch() >= 0) ++console_seen;
    }
    // Console bytes complete by now (one per 10 bits at 19200), less the
    // few still in the UART's FIFO below its trigger level.
    double elapsed = sim::to_seconds(board.chip.clock.now() - t0);
    int console_due = std::min(static_cast<int>(console.size()), static_cast<int>(elapsed * 1920.0)) - 16;
    t.console_lost = console_seen < console_due ? console_due - console_seen : 0;
    return t;
}

// Largest error (in the direction of sign) that still passes, by bisection.
double limit(double sign, int count)
{
    double ok = 0, bad = 12;
    while (bad - ok > 0.05) {
        double mid = (ok + bad) / 2;
        Trial t = run(sign * mid, count);
        std::fprintf(stderr, "  %+6.3f %%: %d wrong bytes, %d console bytes lost\n", sign * mid, t.wrong,
                     t.console_lost);
        (t.wrong == 0 ? ok : bad) = mid;
    }
    return sign * ok;
}

}  // namespace

int main(int argc, char **argv)
{
    int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (count <= 0) {
        std::fprintf(stderr, "usage: %s [BYTES]\n", argv[0]);
        return 2;
    }
    Trial nominal = run(0, count);
    std::printf("nominal 4800 baud: %d wrong of %d, console lost %d\n", nominal.wrong, count, nominal.console_lost);
    double fast = limit(+1, count);
    double slow = limit(-1, count);
    std::printf("GPS rate error received without a lost or wrong byte (%d bytes, console busy): %+.2f %% .. %+.2f %%\n",
                count, slow, fast);
    return 0;
}
