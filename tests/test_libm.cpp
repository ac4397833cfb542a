// The firmware without the double-precision math library: its table of
// tangents, its float square root and its integer heading, each held against
// what the library calls they replace gave. The reference is the arm build's
// own library, run on the emulator (tests/arm/libm_probe.cpp): the host's
// libm may round its last bit another way.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "chip/board.h"
#include "compass.h"
#include "emulator.h"
#include "libm_probe.h"
#include "tanTable.h"

namespace {

namespace fs = std::filesystem;

const fs::path kImageDir = VNX_IMAGE_DIR;
const fs::path kProbe = kImageDir / "libm_probe.elf";

struct PartImage {
    const char *part;
    const char *elf;  // under the arm build's tree
};
const PartImage kImages[] = {{"lpc2103", "firmware.elf"}, {"lpc2102", "lpc2102/firmware.elf"}};

std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

struct Libm : ::testing::Test {
    static const probe::LibmFigures &figures()
    {
        static const probe::LibmFigures f = probe::run_libm_probe(kProbe.string());
        return f;
    }
    void SetUp() override { ASSERT_TRUE(fs::exists(kProbe)) << "no " << kProbe << ": build the arm preset first"; }
};

TEST_F(Libm, EveryTangentOfTheSourceIsTheLibrarysDouble)
{
    static_assert(tanDegrees == probe::kDegrees);
    const auto &f = figures();
    for (int d = 0; d < tanDegrees; ++d) {
        EXPECT_EQ(bits(tanOfDegree[d]), bits(f.tangents[d])) << d << " degrees: " << tanOfDegree[d] << " against "
                                                             << f.tangents[d];
    }
    // The poles are where a last bit would show first: the search's checks.
    EXPECT_GT(tanOfDegree[90], 1e7) << "90 degrees in float radians is just short of the pole";
    EXPECT_LT(tanOfDegree[91], -57.0);
    EXPECT_GT(tanOfDegree[269], 57.0);
}

// The table the chip reads is the one in the flash image, whatever the
// compiler made of the source.
TEST_F(Libm, EveryTangentInEachFlashImageIsTheLibrarysDouble)
{
    const auto &f = figures();
    for (const PartImage &p : kImages) {
        SCOPED_TRACE(p.part);
        const fs::path elf = kImageDir / p.elf;
        ASSERT_TRUE(fs::exists(elf)) << "no " << elf << ": build the arm preset first";
        const emu::FlashImage image = emu::load_image(elf, emu::Emulator::kFlashSize);
        const auto at = image.symbol("tanOfDegree");
        ASSERT_TRUE(at) << "no tanOfDegree in " << elf;
        ASSERT_LE(*at + 8 * tanDegrees, image.bytes.size());
        for (int d = 0; d < tanDegrees; ++d) {
            double v;
            std::memcpy(&v, image.bytes.data() + *at + 8 * d, 8);
            EXPECT_EQ(bits(v), bits(f.tangents[d])) << d << " degrees";
        }
        EXPECT_FALSE(image.symbol("tan")) << "the library's tan is no longer linked";
        EXPECT_FALSE(image.symbol("sqrt")) << "nor its double sqrt";
    }
}

// sqrtf(v) against (float)sqrt((double)v), as the guidance took its
// distance: every exponent, each with mantissas at both ends and between,
// the same bits; a NaN (which the guidance's sum of squares never is) a NaN.
TEST_F(Libm, TheFloatRootIsTheDoubleRootRoundedOnTheChip)
{
    const auto &f = figures();
    EXPECT_EQ(f.root_cases, 256u * 128u);
    EXPECT_EQ(f.root_mismatches, 0u) << "first at the input 0x" << std::hex << f.first_mismatch;
    EXPECT_EQ(f.root_nans, 127u) << "every NaN of exponent 255";
}

// The heading was (int)fabs((double)(w / 100 - 373)): an int well inside a
// double's exact range, so no rounding is involved and the host's answer
// is the chip's. Every width PULSIN can measure.
TEST(Compass, TheIntegerHeadingIsTheDoubleOneForEveryWidth)
{
    int differ = 0, first = -1;
    for (int w = 0; w <= 999999; ++w) {
        if (headingOfWidth(w) != static_cast<int>(std::fabs(static_cast<double>(w / 100 - 373)))) {
            if (differ++ == 0) first = w;
        }
    }
    EXPECT_EQ(differ, 0) << "first at " << first;
    EXPECT_EQ(headingOfWidth(0), 373) << "no pulse";
    EXPECT_EQ(headingOfWidth(37300), 0);
    EXPECT_EQ(headingOfWidth(999999), 9626);
}

// The guidance as it was: the bearing search calling tan, here given the
// library's own tangents, and the distance through the double root.
struct Guidance {
    int heading, distance;
};

Guidance before(float x, float y, const std::array<double, probe::kDegrees> &tangent)
{
    auto tan_at = [&](float degrees) {
        // The probe took tan((double)(d / radToDeg)) at the same floats.
        const int d = static_cast<int>(degrees);
        EXPECT_EQ(static_cast<float>(d), degrees);
        return tangent.at(static_cast<std::size_t>(d));
    };
    float theta;
    if (y == 0.0f && x != 0.0f) {
        theta = x > 0.0f ? 0.0f : 180.0f;
    } else if (x == 0.0f && y != 0.0f) {
        theta = y > 0.0f ? 90.0f : 270.0f;
    } else {
        if (x < 0.0f && y > 0.0f) {
            theta = 90.0f;
        } else if (x < 0.0f && y < 0.0f) {
            theta = 180.0f;
        } else if (x > 0.0f && y < 0.0f) {
            theta = 270.0f;
        } else {
            theta = 0.0f;
        }
        double r = static_cast<double>(y / x);
        float start = theta;
        if (start == 90.0f && r < tan_at(91.0f)) {
            theta = 90.0f;
        } else if (start == 180.0f && r > tan_at(269.0f)) {
            theta = 269.0f;
        } else if (start == 0.0f && x > 0.0f && r > tan_at(90.0f)) {
            theta = 89.0f;
        } else {
            while (theta < 360.0f) {
                if (tan_at(theta) <= r && tan_at(theta + 1.0f) >= r) break;
                theta = theta + 1.0f;
            }
        }
    }
    const float distance = static_cast<float>(std::sqrt(static_cast<double>(x * x + y * y)));
    return {static_cast<int>(theta), static_cast<int>(distance)};
}

// Offsets from the waypoint: a sweep of bearings at several ranges, the
// axes, the waypoint itself (the search runs through all 360 degrees), next
// to the poles of the tangent, and tangents met exactly in float.
std::vector<std::pair<float, float>> offsets(const std::array<double, probe::kDegrees> &tangent)
{
    std::vector<std::pair<float, float>> v = {
        {0, 0},      {5, 0},      {-5, 0},     {0, 5},      {0, -5},     {3, 20000},  {-3, 20000},
        {-3, -20000}, {3, -20000}, {1, 1e7f},   {-1, 1e7f},  {-1, -1e7f}, {1, -1e7f},  {1e-3f, 3e4f},
    };
    for (double range : {1.0, 7.0, 250.0, 20000.0, 3e6}) {
        for (int k = 0; k < 720; ++k) {
            const double b = (k + 0.25) / 2 * M_PI / 180;
            v.emplace_back(static_cast<float>(std::round(range * std::cos(b))),
                           static_cast<float>(std::round(range * std::sin(b))));
        }
    }
    for (int d = 1; d < 89; ++d) {
        const float t = static_cast<float>(tangent[d]);
        v.emplace_back(1000.0f, 1000.0f * t);
        v.emplace_back(1.0f, t);
        v.emplace_back(-1.0f, -t);
    }
    return v;
}

std::uint32_t word(float f) { return std::bit_cast<std::uint32_t>(f); }

// crossTrack on each flash image, called on the emulator after start-up,
// gives the bearing and distance the tan and sqrt it no longer calls gave.
TEST_F(Libm, EachFlashImageSteersAsTheLibraryCallsDid)
{
    const auto &tangent = figures().tangents;
    const auto cases = offsets(tangent);
    for (const PartImage &p : kImages) {
        SCOPED_TRACE(p.part);
        const fs::path elf = kImageDir / p.elf;
        ASSERT_TRUE(fs::exists(elf)) << "no " << elf << ": build the arm preset first";
        sim::Board board(*sim::part_named(p.part));
        emu::FlashImage image = emu::load_image(elf, board.chip.part().flash_bytes);
        const std::uint32_t cross_track = image.function("crossTrack"), desired = image.function("getDesiredHeading"),
                            distance = image.function("getDistance");
        emu::Emulator emulator(board.chip, std::move(image), {});
        emulator.run(sim::StopRule::at(board.chip.clock, sim::ms(30)));
        int compared = 0;
        for (const auto &[x, y] : cases) {
            // x = xpt - xLat with the waypoint at 0: the offset exactly.
            const std::uint32_t args[] = {word(0.0f), word(-x), word(-y), 0, 0, 0};
            emulator.call(cross_track, args);
            const Guidance want = before(x, y, tangent);
            EXPECT_EQ(static_cast<int>(emulator.call(desired, {}).result), want.heading) << "x " << x << " y " << y;
            EXPECT_EQ(static_cast<int>(emulator.call(distance, {}).result), want.distance) << "x " << x << " y " << y;
            ++compared;
        }
        EXPECT_GT(compared, 3800);
    }
}

}  // namespace
