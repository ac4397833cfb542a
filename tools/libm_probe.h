// Runs the arm build's libm_probe image (tests/arm/libm_probe.cpp) on the
// emulator, from reset until its main returns, and reads back what it
// found: the double-precision tangents of the bearing search's angles and
// how the square roots compared, as this toolchain's math library gives
// them.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "chip/board.h"
#include "emulator.h"

namespace probe {

inline constexpr int kDegrees = 361;
inline constexpr std::uint32_t kDone = 0x600DF00D;

struct LibmFigures {
    std::array<double, kDegrees> tangents{};
    std::uint32_t root_cases = 0, root_mismatches = 0, first_mismatch = 0, root_nans = 0;
};

inline LibmFigures run_libm_probe(const std::string &path)
{
    sim::Board board;
    emu::FlashImage image = emu::load_image(path, emu::Emulator::kFlashSize);
    const std::optional<std::uint32_t> at = image.symbol("probeResults");
    if (!at) throw std::runtime_error(path + " has no probeResults: not the libm_probe image");
    emu::Emulator emulator(board.chip, std::move(image), {});
    const std::string end = emulator.run([] { return false; });
    // The layout of ProbeResults: five words, one of padding, then the
    // doubles, low word first.
    auto word = [&](std::uint32_t offset) { return emulator.read_word(*at + offset); };
    if (word(0) != kDone) throw std::runtime_error(path + " did not finish on the emulator: " + end);
    LibmFigures f;
    f.root_cases = word(4);
    f.root_mismatches = word(8);
    f.first_mismatch = word(12);
    f.root_nans = word(16);
    for (int d = 0; d < kDegrees; ++d) {
        const std::uint32_t lo = word(24 + 8 * d), hi = word(28 + 8 * d);
        f.tangents[d] = std::bit_cast<double>(std::uint64_t{hi} << 32 | lo);
    }
    return f;
}

}  // namespace probe
