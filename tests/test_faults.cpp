// Faults on the GPS line and on the sensors: the devices that make them,
// and the firmware running through them on both targets.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <regex>

#include "course.h"
#include "gps_receiver.h"
#include "host_board.h"
#include "navsim_run.h"
#include "sensors.h"
#include "serial_rx.h"
#include "varnex.h"
#include "vnx_hwlib.h"

namespace {

namespace fs = std::filesystem;
using sim::Picos;

const std::string kEpoch = sim::nmea_epoch(sim::Geo::waypoint(3), 100, 90, 1.5);

// A receiver sending kEpoch every second, with what its line carried
// decoded by a plain UART.
struct Line {
    sim::Clock clock;
    sim::GpsReceiver gps;
    sim::SerialReceiver rx{{.baud = 4800}};
    std::vector<sim::SerialReceiver::Frame> frames;

    explicit Line(const sim::GpsReceiver::Config &config)
        : gps(clock, config, [](std::uint64_t, Picos) { return std::optional<std::string>(kEpoch); })
    {
        gps.transmitter().on_edge([this](Picos t, bool v) { rx.edge(t, v); });
        gps.start(sim::ms(100));
    }
    void run(double seconds)
    {
        clock.advance_to(static_cast<Picos>(seconds * 1e12));
        rx.flush(clock.now());
        auto f = rx.take_frames();
        frames.insert(frames.end(), f.begin(), f.end());
    }
    std::string text() const
    {
        std::string s;
        for (const auto &f : frames) s.push_back(static_cast<char>(f.value));
        return s;
    }
};

TEST(GpsLine, FlippedDataBitsAreCountedAndLeaveTheFramesWhole)
{
    Line line({.bit_error_rate = 0.001, .seed = 7});
    line.run(200.05);
    const std::string text = line.text();
    ASSERT_EQ(text.size(), 200 * kEpoch.size()) << "no byte lost or gained";
    std::uint64_t differing = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        differing += std::popcount(static_cast<unsigned>(static_cast<unsigned char>(text[i] ^ kEpoch[i % kEpoch.size()])));
        EXPECT_FALSE(line.frames[i].framing_error) << "the stop bits are left alone";
    }
    EXPECT_EQ(differing, line.gps.bits_flipped());
    const double expected = 0.001 * static_cast<double>(line.gps.data_bits_sent());
    EXPECT_NEAR(static_cast<double>(line.gps.bits_flipped()), expected, 5 * std::sqrt(expected));
    // Every GGA goes into the record as it was made, whatever the line did.
    EXPECT_EQ(line.gps.gga_sent(), 200u);
    EXPECT_GT(line.gps.gga_corrupted(), 0u);
    auto made = sim::GpsReceiver::find_gga(kEpoch).at(0);
    for (const auto &g : line.gps.gga_record()) {
        if (!g.checksum_floor) {
            EXPECT_EQ(g.lat + "," + g.lon, made.lat + "," + made.lon);
        }
    }
}

TEST(GpsLine, DropoutsAndASilentReceiverSendNothing)
{
    Line cut({.dropouts = {{sim::ms(3500), sim::ms(2000)}, {sim::ms(9000), sim::ms(300)}}});
    cut.run(12.05);
    for (const auto &f : cut.frames) {
        bool in_first = f.start >= sim::ms(3500) && f.start < sim::ms(5500);
        bool in_second = f.start >= sim::ms(9000) && f.start < sim::ms(9300);
        EXPECT_FALSE(in_first || in_second) << sim::to_seconds(f.start);
    }
    // The epoch under way at 3.5 s is cut there (its GGA, sent first, is
    // whole); the ones of 4 and 5 s are
    // lost; the one of 9 s is lost from its first byte on.
    EXPECT_EQ(cut.gps.gga_sent(), 12u - 3u);
    EXPECT_EQ(cut.gps.epochs_sent(), 12u) << "the source is asked all the same";
    auto first_after = std::find_if(cut.frames.begin(), cut.frames.end(), [](auto &f) { return f.start >= sim::ms(5500); });
    ASSERT_NE(first_after, cut.frames.end());
    EXPECT_EQ(first_after->start, sim::ms(6100)) << "the next epoch begins whole";

    Line silent({.silent = true});
    silent.run(5);
    EXPECT_TRUE(silent.frames.empty());
    EXPECT_EQ(silent.gps.gga_sent(), 0u);
}

TEST(GpsLine, GarbageLiesBetweenSentencesAndNeverChecksOut)
{
    Line line({.garbage = true, .seed = 3});
    line.run(300.05);
    const std::string text = line.text();
    EXPECT_GT(line.gps.garbage_bytes(), 1000u);
    EXPECT_EQ(text.size(), 300 * kEpoch.size() + line.gps.garbage_bytes());
    // The real sentences come through whole and in order; every other
    // sentence of the firmware's kind on the line fails its checksum.
    std::size_t real = 0;
    for (const auto &f : sim::GpsReceiver::find_gga(text)) {
        if (f.checksum_ok) {
            ++real;
            EXPECT_EQ(text.substr(f.from, f.to - f.from), kEpoch.substr(0, f.to - f.from));
        }
    }
    EXPECT_EQ(real, 300u);
    EXPECT_LT(real, sim::GpsReceiver::find_gga(text).size()) << "fake sentences were sent";
    for (unsigned char c : {0x00, 0xFF}) EXPECT_NE(text.find(static_cast<char>(c)), std::string::npos) << int(c);
    EXPECT_TRUE(std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
}

struct CourseFaults : ::testing::Test {
    fs::path dir = scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    void TearDown() override
    {
        if (!HasFailure()) fs::remove_all(dir);
    }
};

// The compass of the course follows the vehicle unless it is missing or
// stuck; then every report shows the heading that fault gives.
TEST_F(CourseFaults, AMissingOrStuckCompassHoldsInTheCourse)
{
    for (auto [args, heading] : {std::pair{"--no-compass", 373}, {"--compass-stuck 100", 100}}) {
        const auto console = dir / "console.txt";
        auto r = run_navsim(std::string("--quiet --cycles 4 ") + args + " --console " + console.string());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::string text = slurp(console);
        std::size_t n = 0;
        const std::regex present("present heading: ([0-9]+) \n");
        for (std::sregex_iterator it(text.begin(), text.end(), present), end; it != end; ++it, ++n) {
            EXPECT_EQ(std::stoi((*it)[1]), heading) << args;
        }
        EXPECT_EQ(n, 4u) << args;
    }
}

}  // namespace
