// The cost of one guidance computation on the chip: crossTrack called on
// the emulator, after start-up, for positions all round waypoint 0 (one per
// degree of bearing, in the middle of the degree) and for the special
// places (on the waypoint, on its axes, next to the poles of the tangent).
// The bearing search scans whole degrees from the start of the quadrant,
// so the cost grows with the bearing's distance from that start.
//
// Usage: crosstrack_cost [ELF] [RADIUS_UNITS]   (default radius 20000)
// Prints "sweep BEARING CYCLES DESIRED_HEADING" and "case NAME CYCLES
// DESIRED_HEADING" lines, then a summary, on stdout.
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "chip/board.h"
#include "world/course.h"
#include "contract.h"
#include "course.h"
#include "emulator.h"

namespace {

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

}  // namespace

int main(int argc, char **argv)
{
    std::string path = argc > 1 ? argv[1] : VNX_DEFAULT_IMAGE;
    double radius = argc > 2 ? std::atof(argv[2]) : 20000;
    try {
        sim::Board board;
        emu::FlashImage image = emu::load_image(path, emu::Emulator::kFlashSize);
        const std::uint32_t cross_track = image.function("crossTrack"), desired = image.function("getDesiredHeading");
        emu::Emulator emulator(board.chip, std::move(image), {});
        // Past start-up: clocks, timers and the console are set up, main
        // waits for GPS input.
        emulator.run(sim::StopRule::at(board.chip.clock, sim::ms(30)));

        const harness::Waypoint wp = harness::builtin_course().waypoints[0];
        auto cost = [&](double x, double y, float heading) {
            float x_lat = static_cast<float>(wp.lat_value - x), y_lon = static_cast<float>(wp.lon_value - y);
            const std::uint32_t args[] = {bits(heading), bits(x_lat), bits(y_lon), static_cast<std::uint32_t>(wp.lat_value),
                                          static_cast<std::uint32_t>(wp.lon_value), 0};
            emu::CallTiming t = emulator.call(cross_track, args);
            int head = static_cast<int>(emulator.call(desired, {}).result);
            return std::pair{t.cycles, head};
        };

        std::uint64_t best = UINT64_MAX, worst = 0;
        double best_b = 0, worst_b = 0, sum = 0;
        int n = 0;
        for (int d = 0; d < 360; ++d) {
            double b = d + 0.5, rad = b * std::numbers::pi / 180;
            auto [cycles, head] = cost(radius * std::cos(rad), radius * std::sin(rad), 0.0f);
            std::printf("sweep %.1f %llu %d\n", b, static_cast<unsigned long long>(cycles), head);
            if (cycles < best) best = cycles, best_b = b;
            if (cycles > worst) worst = cycles, worst_b = b;
            sum += static_cast<double>(cycles);
            ++n;
        }
        struct Case {
            const char *name;
            double x, y;
        };
        const Case cases[] = {
            {"on-waypoint", 0, 0},          {"axis-north", radius, 0},      {"axis-west", 0, radius},
            {"pole-89.99", 3, radius},      {"pole-90.01", -3, radius},     {"pole-269.99", -3, -radius},
            {"diagonal-45", radius, radius}, {"diagonal-315", radius, -radius},
        };
        std::uint64_t case_worst = 0;
        const char *case_worst_name = "";
        for (const Case &c : cases) {
            auto [cycles, head] = cost(c.x, c.y, 0.0f);
            std::printf("case %s %llu %d\n", c.name, static_cast<unsigned long long>(cycles), head);
            if (cycles > case_worst) case_worst = cycles, case_worst_name = c.name;
        }
        std::printf("sweep_best_cycles %llu\nsweep_best_bearing %.1f\nsweep_worst_cycles %llu\nsweep_worst_bearing %.1f\n"
                    "sweep_mean_cycles %.1f\ncase_worst_cycles %llu\ncase_worst_name %s\n",
                    static_cast<unsigned long long>(best), best_b, static_cast<unsigned long long>(worst), worst_b,
                    sum / n, static_cast<unsigned long long>(case_worst), case_worst_name);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "crosstrack_cost: %s\n", e.what());
        return 1;
    }
    return 0;
}
