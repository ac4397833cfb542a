// Writes nav/tanTable.cpp, the bearing search's table of tangents, from the
// arm build's math library: the libm_probe image computes them on the
// emulator, so every entry is the double the chip's tan gives, bit for bit.
//
// Usage: tangent_table [LIBM_PROBE_ELF] > nav/tanTable.cpp
// (default: the arm build's, build/arm/libm_probe.elf)
#include <cstdio>
#include <exception>
#include <string>

#include "libm_probe.h"

int main(int argc, char **argv)
{
    const std::string path = argc > 1 ? argv[1] : VNX_PROBE_IMAGE;
    try {
        const probe::LibmFigures f = probe::run_libm_probe(path);
        std::printf(
            "// tan((double)(d / 57.29578f)) for the whole degrees d = 0..360, as the\n"
            "// arm build's math library computes it: the angles the bearing search\n"
            "// (crossTrack.cpp) compares against, which it reads here instead of\n"
            "// calling tan.\n"
            "//\n"
            "// Written by tools/tangent_table, which runs build/arm/libm_probe.elf\n"
            "// (tests/arm/libm_probe.cpp) on the emulator:\n"
            "//   build/host/tools/tangent_table > nav/tanTable.cpp\n"
            "// Hexadecimal literals give each double exactly, on the chip and on the\n"
            "// host; tests/test_libm.cpp holds every entry, in this source and in\n"
            "// the flash image, against the library's results again.\n"
            "#include \"tanTable.h\"\n"
            "\n"
            "const double tanOfDegree[tanDegrees] = {\n");
        for (int d = 0; d < probe::kDegrees; ++d) {
            char literal[40];
            std::snprintf(literal, sizeof literal, "%a,", f.tangents[d]);
            std::printf("    %-24s // %3d: %.17g\n", literal, d, f.tangents[d]);
        }
        std::printf("};\n");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tangent_table: %s\n", e.what());
        return 1;
    }
    return 0;
}
