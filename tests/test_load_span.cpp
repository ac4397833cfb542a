// The flash a load reads, as the emulator's hook learns it: a load through
// the PC alone is worked out once, when its word is decoded, and must name
// the same words as the load worked out from the registers each time it
// runs, whatever they hold.
#include <gtest/gtest.h>

#include <random>

#include "arm_decode.h"
#include "load_span.h"

namespace {

using u32 = std::uint32_t;

TEST(LoadSpan, ThroughThePcAloneIsKnownAtDecode)
{
    struct Case {
        const char *what;
        u32 word;
        bool fixed;
        u32 addr;  // from pc 0x100
        unsigned words;
    };
    const Case cases[] = {
        {"ldr r0, [pc, #8]", 0xE59F0008u, true, 0x110, 1},
        {"ldr r0, [pc, #-4]", 0xE51F0004u, true, 0x104, 1},
        {"ldrb r0, [pc, #3]", 0xE5DF0003u, true, 0x108, 1},
        {"ldrh r0, [pc, #6]", 0xE1DF00B6u, true, 0x10C, 1},
        {"ldr r0, [pc, r1]", 0xE79F0001u, false, 0, 0},
        {"ldr r0, [r1, #4]", 0xE5910004u, false, 0, 0},
        {"ldm r1, {r0, r2}", 0xE8910005u, false, 0, 0},
        {"str r0, [pc, #8]", 0xE58F0008u, true, 0, 0},  // reads nothing
        {"add r0, pc, #8", 0xE28F0008u, true, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        emu::LoadSpan span;
        EXPECT_EQ(emu::fixed_load_span(emu::arm::decode(c.word), 0x100, span), c.fixed);
        if (c.fixed) {
            EXPECT_EQ(span.words, c.words);
            if (c.words) {
                EXPECT_EQ(span.addr, c.addr);
            }
        }
    }
}

TEST(LoadSpan, KnownAtDecodeAgreesWithTheRegistersOverRandomWords)
{
    std::mt19937 rng(7);
    unsigned fixed_loads = 0;
    for (int n = 0; n < 2'000'000; ++n) {
        u32 w = rng();
        // Mostly the transfer spaces, with the PC as the base or offset
        // register often enough to meet every form.
        if (rng() % 4) w = (w & ~0x0C000000u) | (rng() % 3 == 0 ? 0x08000000u : 0x04000000u);
        if (rng() % 4 == 0) w &= ~0x0E000000u;  // halfword and signed transfers live here
        if (rng() % 2) w |= 0xFu << 16;
        if (rng() % 4 == 0) w |= 0xFu;
        const emu::arm::Insn d = emu::arm::decode(w);
        const u32 pc = (rng() % 0x8000) & ~3u;
        emu::LoadSpan known;
        if (!emu::fixed_load_span(d, pc, known)) continue;
        if (known.words) ++fixed_loads;
        for (int k = 0; k < 2; ++k) {
            u32 regs[15];
            for (u32 &r : regs) r = rng();
            const emu::LoadSpan run = emu::load_span(d, pc, [&](unsigned r) { return regs[r]; });
            ASSERT_EQ(run.words, known.words) << std::hex << w;
            if (run.words) {
                ASSERT_EQ(run.addr, known.addr) << std::hex << w;
            }
        }
    }
    EXPECT_GT(fixed_loads, 100'000u);
}

}  // namespace
