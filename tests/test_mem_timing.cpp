// The wait states the memory accelerator and the peripheral bus add, by the
// user manual's rules: MAMCR 0 / 1 / 2, MAMTIM 1..7 clocks per 128-bit flash
// line, the prefetch, branch trail and data buffers, and VPBDIV's peripheral
// clock. Each case is a sequence of accesses with the cycle each is made at,
// and the clocks each adds to the core's own count.
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "chip/board.h"
#include "chip/chip.h"
#include "chip/mem_timing.h"
#include "emulator.h"

namespace {

using sim::MemTiming;
using Mode = MemTiming::Mode;

constexpr std::uint32_t MAMCR = 0xE01FC000, MAMTIM = 0xE01FC004, VPBDIV = 0xE01FC100;
constexpr std::uint32_t T0TC = 0xE0004008, IOPIN = 0xE0028000, VICVectAddr = 0xFFFFF030;

enum class Kind { Fetch, Data, Bus };
struct Access {
    Kind kind;
    std::uint32_t addr;
    std::uint64_t at;     // the cycle it is made at
    unsigned stall;       // clocks it adds
};

struct Case {
    const char *why;
    Mode mode;
    unsigned mamtim;
    std::vector<Access> accesses;
};

MemTiming configured(Mode mode, unsigned mamtim)
{
    MemTiming m;
    m.set_mamtim(mamtim);
    m.set_mamcr(static_cast<std::uint32_t>(mode));
    return m;
}

void run(const Case &c)
{
    MemTiming m = configured(c.mode, c.mamtim);
    for (std::size_t k = 0; k < c.accesses.size(); ++k) {
        const Access &a = c.accesses[k];
        unsigned got = a.kind == Kind::Fetch  ? m.fetch(a.addr, a.at)
                       : a.kind == Kind::Data ? m.flash_reads(a.addr, 1, a.at)
                                              : m.bus_access(a.addr);
        EXPECT_EQ(got, a.stall) << c.why << ": access " << k << " at " << sim::hex32(a.addr) << ", cycle " << a.at;
    }
}

constexpr auto F = Kind::Fetch, D = Kind::Data;

TEST(MemTimingMam, EveryFlashReadTakesMamtimClocksWhenTheMamIsOff)
{
    // Mode 0: no prefetch, no buffer; every fetch, sequential or not, and
    // every data read is a line read of MAMTIM clocks in place of one.
    for (unsigned t = 1; t <= 7; ++t) {
        const unsigned w = t - 1;
        run({"off", Mode::Off, t,
             {{F, 0x100, 0, w}, {F, 0x104, 100, w}, {F, 0x108, 200, w}, {F, 0x100, 300, w}, {D, 0x200, 400, w},
              {D, 0x204, 500, w}}});
    }
}

TEST(MemTimingMam, WaitStatesByModeAndMamtim)
{
    // For every MAMTIM: a branch into a line no buffer holds reads it
    // (MAMTIM - 1 more); the rest of that line comes from the buffer; the
    // next line, prefetched meanwhile, is there when it is reached; a branch
    // back to the first line finds it in the branch trail buffer in full
    // mode, but costs a flash read in partial mode, where every
    // non-sequential fetch does; data reads use the data buffer in full mode
    // only. Accesses are far enough apart that every prefetch is done.
    for (unsigned t = 1; t <= 7; ++t) {
        const unsigned w = t - 1;
        for (Mode mode : {Mode::Partial, Mode::Full}) {
            const bool full = mode == Mode::Full;
            run({full ? "full" : "partial", mode, t,
                 {{F, 0x100, 0, w},
                  {F, 0x104, 20, 0},
                  {F, 0x108, 21, 0},
                  {F, 0x10C, 22, 0},
                  {F, 0x110, 40, 0},            // the next line, prefetched
                  {F, 0x100, 60, full ? 0 : w},  // back to the first line
                  {F, 0x300, 80, w},            // a branch far away
                  {D, 0x200, 100, w},
                  {D, 0x204, 120, full ? 0 : w},  // the same line again
                  {D, 0x210, 140, w}}});
        }
    }
}

TEST(MemTimingMam, ReadsOfTheSameLine)
{
    const std::vector<Case> cases = {
        {"sequential fetches within a line cost nothing after the line read", Mode::Full, 3,
         {{F, 0x100, 0, 2}, {F, 0x104, 3, 0}, {F, 0x108, 4, 0}, {F, 0x10C, 5, 0}}},
        {"crossing into the next line: the prefetch began once the first read was done (3) and is done at 6",
         Mode::Full, 3, {{F, 0x100, 0, 2}, {F, 0x104, 3, 0}, {F, 0x108, 4, 0}, {F, 0x10C, 5, 0}, {F, 0x110, 6, 0}}},
        {"crossing before the prefetch is done waits for the rest of it: begun at 7, done at 14", Mode::Full, 7,
         {{F, 0x100, 0, 6}, {F, 0x104, 7, 0}, {F, 0x108, 8, 0}, {F, 0x10C, 9, 0}, {F, 0x110, 10, 3}}},
        {"the same in partial mode, where sequential fetches use the prefetch too", Mode::Partial, 7,
         {{F, 0x100, 0, 6}, {F, 0x104, 7, 0}, {F, 0x108, 8, 0}, {F, 0x10C, 9, 0}, {F, 0x110, 10, 3}}},
        {"a branch into the line being prefetched waits for it in full mode", Mode::Full, 7,
         {{F, 0x100, 0, 6}, {F, 0x118, 8, 5}}},
        {"but reads it anew in partial mode", Mode::Partial, 7, {{F, 0x100, 0, 6}, {F, 0x118, 8, 6}}},
        {"a branch back within a buffered line while the next line is on its way costs nothing in full mode",
         Mode::Full, 3, {{F, 0x100, 0, 2}, {F, 0x104, 3, 0}, {F, 0x100, 4, 0}, {F, 0x104, 5, 0}}},
        {"and a line read in partial mode, as every non-sequential fetch does", Mode::Partial, 3,
         {{F, 0x100, 0, 2}, {F, 0x104, 3, 0}, {F, 0x100, 4, 2}, {F, 0x104, 7, 0}}},
        {"a loop over two lines: the first pass waits for the second line's prefetch, begun at 3; then both "
         "lines are in the buffers (the trail buffer holds the loop's head)",
         Mode::Full, 3,
         {{F, 0x10C, 0, 2}, {F, 0x110, 3, 2}, {F, 0x114, 6, 0}, {F, 0x10C, 9, 0}, {F, 0x110, 10, 0},
          {F, 0x114, 11, 0}}},
        {"a data read aborts the prefetch begun at 3, which starts again after it: done at 4 + 3 + 3 = 10",
         Mode::Full, 3,
         {{F, 0x100, 0, 2}, {D, 0x400, 4, 2}, {F, 0x104, 7, 0}, {F, 0x108, 8, 0}, {F, 0x10C, 9, 0},
          {F, 0x110, 10, 0}}},
        {"the same prefetch met a clock early", Mode::Full, 3, {{F, 0x100, 0, 2}, {D, 0x400, 4, 2}, {F, 0x110, 8, 1}}},
    };
    for (const Case &c : cases) run(c);
}

TEST(MemTimingMam, OneClockFlashTakesTheMamOutOfTheTiming)
{
    // The manual: with MAMTIM = 1 the MAM drops out of timing calculations.
    for (Mode mode : {Mode::Off, Mode::Partial, Mode::Full}) {
        MemTiming m = configured(mode, 1);
        std::uint64_t now = 0;
        unsigned stalls = 0;
        for (std::uint32_t pc : {0x100u, 0x104u, 0x200u, 0x204u, 0x208u, 0x20Cu, 0x210u, 0x100u, 0x3FCu, 0x400u}) {
            stalls += m.fetch(pc, now) + m.flash_reads(0x800 + pc, 2, now + 1);
            now += 3;
        }
        EXPECT_EQ(stalls, 0u) << static_cast<int>(mode);
    }
}

TEST(MemTimingMam, ChangingTheModeEmptiesTheBuffers)
{
    MemTiming m = configured(Mode::Full, 3);
    EXPECT_EQ(m.fetch(0x100, 0), 2u);
    EXPECT_EQ(m.fetch(0x200, 10), 2u);
    EXPECT_EQ(m.fetch(0x100, 20), 2u) << "one line branched to at a time: the trail buffer holds 0x200's";
    EXPECT_EQ(m.flash_reads(0x300, 1, 30), 2u);
    m.set_mamcr(2);  // the same mode: nothing changes
    EXPECT_EQ(m.fetch(0x104, 40), 0u);
    EXPECT_EQ(m.flash_reads(0x304, 1, 50), 0u);
    m.set_mamcr(0);
    m.set_mamcr(2);
    EXPECT_EQ(m.fetch(0x108, 60), 2u);
    EXPECT_EQ(m.flash_reads(0x308, 1, 70), 2u);
}

TEST(MemTimingBus, PeripheralAccessesTakeTwoPeripheralClocks)
{
    // VPBDIV 1, 2 and 4 (VPBDIV = 1, 2, 0): two PCLK periods in place of one
    // core clock. The interrupt controller is on the AHB, not the VPB.
    struct BusCase {
        std::uint32_t vpbdiv;
        unsigned stall;
    };
    for (const BusCase &c : {BusCase{1, 1}, BusCase{2, 3}, BusCase{0, 7}}) {
        sim::Chip chip;
        chip.write32(VPBDIV, c.vpbdiv);
        const MemTiming &m = chip.scb.mem_timing();
        EXPECT_EQ(m.bus_access(T0TC), c.stall) << "VPBDIV " << c.vpbdiv;
        EXPECT_EQ(m.bus_access(IOPIN), c.stall) << "VPBDIV " << c.vpbdiv;
        EXPECT_EQ(m.bus_access(VICVectAddr), 0u);
        EXPECT_EQ(m.bus_access(0x40000000), 0u) << "on-chip RAM";
        chip.write32(VPBDIV, 3);  // reserved: the divider stays
        EXPECT_EQ(m.bus_access(T0TC), c.stall) << "VPBDIV " << c.vpbdiv << " then 3";
    }
}

TEST(MemTimingBus, TheChipRunsWithTheResetValuesUntilTheFirmwareSetsThem)
{
    sim::Chip chip;
    const MemTiming &m = chip.scb.mem_timing();
    EXPECT_EQ(m.mode(), Mode::Off);
    EXPECT_EQ(m.mamtim(), 7u);
    EXPECT_EQ(m.bus_access(T0TC), 7u) << "VPBDIV resets to PCLK = CCLK / 4";
    // As the board's initialisation does it.
    chip.write32(MAMTIM, 3);
    chip.write32(MAMCR, 2);
    EXPECT_EQ(m.mode(), Mode::Full);
    EXPECT_EQ(m.mamtim(), 3u);
}

TEST(MemTimingBlock, ABlockChargedAtOnceCostsWhatItsInstructionsDoOneByOne)
{
    // Four instructions from 0x10C: a literal load, a register read, two
    // one-clock ones; the block crosses into the next line.
    const std::uint8_t cycles[] = {3, 3, 1, 1};
    const MemTiming::BlockAccess data[] = {{0, 1, 0x2000}, {1, 0, T0TC}};
    MemTiming a = configured(Mode::Full, 3), b = a;
    a.set_pclk_divider(4);
    b.set_pclk_divider(4);
    const std::uint64_t whole = a.block(0x10C, cycles, data, 100);

    std::uint64_t now = 100, each = 0;
    unsigned s = b.fetch(0x10C, now);
    s += b.flash_reads(0x2000, 1, now + s + 1);
    each += s, now += 3 + s;
    s = b.fetch(0x110, now) + b.bus_access(T0TC);
    each += s, now += 3 + s;
    s = b.fetch(0x114, now);
    each += s, now += 1 + s;
    s = b.fetch(0x118, now);
    each += s, now += 1 + s;
    EXPECT_EQ(whole, each);
    EXPECT_EQ(whole, 2u + 2u + 1u + 7u)
        << "line read, data read, the prefetch the data read held up, peripheral read";
    EXPECT_TRUE(a.same_as(b, now, now));
}

TEST(MemTimingState, AStateLaterBehavesAsTheSameStateNow)
{
    // What lets a poll loop's passes be counted rather than run: shifted by
    // d, a state gives the same stalls d cycles later.
    MemTiming a = configured(Mode::Full, 5);
    (void)a.fetch(0x100, 0);
    (void)a.flash_reads(0x900, 1, 2);
    MemTiming b = a;
    b.shift(1000);
    EXPECT_TRUE(a.same_as(b, 3, 1003));
    EXPECT_FALSE(a.same_as(b, 3, 1004));
    for (std::uint32_t pc : {0x104u, 0x108u, 0x10Cu, 0x110u, 0x100u, 0x900u}) {
        EXPECT_EQ(a.fetch(pc, 3), b.fetch(pc, 1003)) << sim::hex32(pc);
    }
}

// The image's own code on the emulator: one guidance computation, called
// from the same state under each setting of the accelerator.
TEST(MemTimingImage, TheGuidanceCostsWhatTheAcceleratorSettingMakesIt)
{
    const std::string image_path = std::string(VNX_IMAGE_DIR) + "/firmware.elf";
    ASSERT_TRUE(std::filesystem::exists(image_path)) << "no flash image: build the arm preset first";
    sim::Board board;
    emu::FlashImage image = emu::load_image(image_path, emu::Emulator::kFlashSize);
    const std::uint32_t cross_track = image.function("crossTrack");
    emu::Emulator cpu(board.chip, std::move(image), {});
    cpu.run(sim::StopRule::at(board.chip.clock, sim::ms(30)));  // past start-up
    // A position 20000 units off waypoint 0 at a bearing of 45.5 degrees:
    // a bearing search, the tangent table, the soft-float library.
    const std::uint32_t args[] = {std::bit_cast<std::uint32_t>(0.0f), std::bit_cast<std::uint32_t>(1173390.0f),
                                  std::bit_cast<std::uint32_t>(3069130.0f), 1187400, 3083400, 0};
    std::map<std::pair<int, unsigned>, std::uint64_t> cycles;
    for (unsigned t = 1; t <= 7; ++t) {
        for (int mode : {0, 1, 2}) {
            // As the manual asks: off, the new timing, then the mode; the
            // buffers start empty each time.
            board.chip.write32(MAMCR, 0);
            board.chip.write32(MAMTIM, t);
            board.chip.write32(MAMCR, static_cast<std::uint32_t>(mode));
            cycles[{mode, t}] = cpu.call(cross_track, args).cycles;
        }
    }
    auto at = [&](int mode, unsigned t) { return cycles[{mode, t}]; };
    EXPECT_EQ(at(0, 1), at(2, 1)) << "one-clock flash: the MAM's mode does not matter";
    EXPECT_EQ(at(1, 1), at(2, 1));
    for (unsigned t = 2; t <= 7; ++t) {
        EXPECT_LT(at(2, t), at(1, t)) << "MAMTIM " << t << ": full beats partial";
        EXPECT_LT(at(1, t), at(0, t)) << "MAMTIM " << t << ": partial beats off";
        for (int mode : {0, 1, 2}) EXPECT_LT(at(mode, t - 1), at(mode, t)) << mode << ", " << t;
    }
}

}  // namespace
