// How far may the GPS transmitter's rate drift from 4800 baud, either way,
// before recv_byte loses or garbles a byte of a continuous stream? The
// console receives a continuous 19200-baud stream at the same time, so the
// receive interrupt runs between GPS characters as it does in service.
// On the host build recv_byte runs natively; with --target arm the flash
// image's own recv_byte and uart0Getch are called on the emulator, after
// start-up, from where main waits for GPS input.
//
// Usage: serial_tolerance [--target host|arm] [--image ELF] [BYTES]
//        (default host, 2000 bytes per trial)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "chip/board.h"
#include "wiring.h"
#include "emulator.h"
#include "chip/host_cpu.h"
#include "parts/serial_tx.h"
#include "devices/terminal.h"
#include "varnex.h"
#include "vnx_hwlib.h"

namespace {

struct Trial {
    int wrong = 0;
    int console_lost = 0;
};

// The two services under test, on one target.
struct Services {
    std::function<int()> recv_gps;  // recv_byte(0, 1)
    std::function<int()> getch;     // uart0Getch()
};

// The image for --target arm; none: the host build.
std::optional<emu::FlashImage> arm_image;

Trial run(double rate_error_pct, int count)
{
    sim::Board board;
    sim::ConsoleTerminal term(board.chip);
    sim::SerialTransmitter gps({.baud = 4800, .rate_error_pct = rate_error_pct, .keep_record = false});
    board.attach(harness::wiring::kGps, gps.source());

    std::optional<sim::HostCpu> cpu;
    std::unique_ptr<emu::Emulator> emulator;
    Services io;
    if (arm_image) {
        const std::uint32_t recv = arm_image->function("recv_byte"), getch = arm_image->function("uart0Getch");
        emulator = std::make_unique<emu::Emulator>(board.chip, *arm_image, emu::Emulator::Options{});
        // Start-up, then main's first window capture waits on the idle line.
        emulator->run(sim::StopRule::at(board.chip.clock, sim::ms(50)));
        io.recv_gps = [&emulator, r = recv] {
            const std::uint32_t args[] = {0, 1};
            return static_cast<int>(emulator->call(r, args).result);
        };
        io.getch = [&emulator, g = getch] { return static_cast<int>(emulator->call(g, {}).result); };
    } else {
        cpu.emplace(board.chip);
        init_varnex();
        SERbauds[harness::wiring::kGps] = 4800;
        io.recv_gps = [] { return recv_byte(harness::wiring::kGps, 1); };
        io.getch = [] { return uart0Getch(); };
    }

    std::mt19937 rng(1234);
    std::vector<std::uint8_t> bytes(count);
    for (auto &b : bytes) b = static_cast<std::uint8_t>(rng());
    sim::Picos t0 = board.chip.clock.now() + sim::ms(1);
    gps.send(bytes, t0);
    // Console traffic for the whole stream.
    std::string console(static_cast<std::size_t>(count * 4), 'c');
    term.send(console, t0);

    Trial t;
    int console_seen = 0;
    for (int i = 0; i < count; ++i) {
        if (io.recv_gps() != bytes[i]) ++t.wrong;
        while (io.getch() >= 0) ++console_seen;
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
    int count = 2000;
    bool arm = false;
    std::string image = VNX_DEFAULT_IMAGE;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--target" && i + 1 < argc) {
            arm = std::string(argv[++i]) == "arm";
        } else if (a == "--image" && i + 1 < argc) {
            image = argv[++i];
            arm = true;
        } else {
            count = std::atoi(argv[i]);
            if (count <= 0) {
                std::fprintf(stderr, "usage: %s [--target host|arm] [--image ELF] [BYTES]\n", argv[0]);
                return 2;
            }
        }
    }
    try {
        if (arm) arm_image = emu::load_image(image, emu::Emulator::kFlashSize);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "serial_tolerance: %s\n", e.what());
        return 1;
    }
    std::printf("target: %s\n", arm ? "arm (emulator)" : "host");
    Trial nominal = run(0, count);
    std::printf("nominal 4800 baud: %d wrong of %d, console lost %d\n", nominal.wrong, count, nominal.console_lost);
    double fast = limit(+1, count);
    double slow = limit(-1, count);
    std::printf("GPS rate error received without a lost or wrong byte (%d bytes, console busy): %+.2f %% .. %+.2f %%\n",
                count, slow, fast);
    return 0;
}
