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
#include "run_check.h"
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

// ---- the run verifier ----------------------------------------------------------

// Console text and bursts, as a run would give them to the verifier.
struct Feed {
    navsim::RunCheck check;
    Picos t = sim::ms(500);
    void say(const std::string &text)
    {
        for (char c : text) check.console(c, t += sim::us(520));
    }
    void report(const std::string &lat, const std::string &lon, int point = 0)
    {
        say("xpt[] = " + std::to_string(navsim::position_value(lat)) + "; ypt[] = " +
            std::to_string(navsim::position_value(lon)) + ";\n//" + lat + "' N, " + lon + "' W\ntime: 1\n" +
            "point count: " + std::to_string(point) + "\n************************\n");
    }
};

sim::SteeringController::Burst burst(int frames, int errors, int common)
{
    return {0, true, frames, errors ? -1 : common, errors, common};
}

TEST(Verifier, HoldsEachRuleOfTheRun)
{
    Feed feed;
    auto &check = feed.check;
    auto say = [&](const std::string &s) { feed.say(s); };
    auto report = [&](const std::string &lat, const std::string &lon) { feed.report(lat, lon); };
    Line line({});
    line.run(3.05);
    const auto sent = sim::GpsReceiver::find_gga(kEpoch).at(0);
    say("Now we are talking!\n");
    report(sent.lat, sent.lon);
    check.burst(burst(50, 0, 55));
    auto f = check.finish(line.gps, false, false);
    EXPECT_TRUE(f.passed()) << navsim::RunCheck::text(f);
    EXPECT_EQ(f.positions, 1u);
    EXPECT_EQ(f.bursts, 1u);
    EXPECT_LT(f.oldest_s, 3.0);

    struct Case {
        const char *why;
        std::function<void(Feed &)> spoil;
        std::uint64_t navsim::RunCheck::Figures::*count;
    };
    const Case cases[] = {
        {"a position never sent", [&](Feed &v) { v.report("4501.9999", sent.lon); },
         &navsim::RunCheck::Figures::not_sent_other},
        {"a value that is not the text's", [&](Feed &v) {
             v.say("xpt[] = 1; ypt[] = 2;\n//" + sent.lat + "' N, " + sent.lon + "' W\n");
         }, &navsim::RunCheck::Figures::not_sent_other},
        {"index past the table", [&](Feed &v) { v.report(sent.lat, sent.lon, 11); },
         &navsim::RunCheck::Figures::index_out_of_range},
        {"a restart", [&](Feed &v) { v.say("Undefined routine 1a4\rNow we are talking!\n"); },
         &navsim::RunCheck::Figures::restarts},
        {"a short burst", [&](Feed &v) { v.check.burst(burst(49, 0, 3)); },
         &navsim::RunCheck::Figures::malformed_bursts},
        {"a burst with a stray byte", [&](Feed &v) { v.check.burst(burst(50, 1, 3)); },
         &navsim::RunCheck::Figures::malformed_bursts},
        {"bytes above 55", [&](Feed &v) { v.check.burst(burst(50, 0, 56)); },
         &navsim::RunCheck::Figures::bytes_out_of_range},
    };
    for (const Case &c : cases) {
        Feed v;
        v.say("Now we are talking!\n");
        v.report(sent.lat, sent.lon);
        c.spoil(v);
        auto g = v.check.finish(line.gps, false, false);
        EXPECT_FALSE(g.passed()) << c.why;
        EXPECT_GT(g.*c.count, 0u) << c.why << "\n" << navsim::RunCheck::text(g);
    }
    EXPECT_FALSE(check.finish(line.gps, true, false).passed()) << "the host build's restart";
    EXPECT_FALSE(check.finish(line.gps, false, true).passed()) << "a crash";
}

// Two flips of the same bit in two characters cancel in the XOR checksum:
// the line then carries a position never sent in a sentence that checks
// out. The verifier counts such a position apart and lets it pass.
TEST(Verifier, CountsAPositionThroughTheChecksumApart)
{
    Feed feed;
    Line line({.bit_error_rate = 0.004, .seed = 5});
    const sim::GpsReceiver::Gga *floor = nullptr;
    for (double s = 10; s < 2000 && !floor; s += 10) {
        line.run(s + 0.05);
        for (const auto &g : line.gps.gga_record()) {
            if (g.checksum_floor && g.lat.find('.') == 4 && g.lon.find('.') == 5) floor = &g;
        }
    }
    ASSERT_NE(floor, nullptr) << "no sentence got through its checksum";
    const auto sent = sim::GpsReceiver::find_gga(kEpoch).at(0);
    EXPECT_NE(floor->lat + floor->lon, sent.lat + sent.lon);
    feed.say("Now we are talking!\n");
    feed.report(floor->lat, floor->lon);
    auto f = feed.check.finish(line.gps, false, false);
    EXPECT_EQ(f.not_sent_checksum, 1u);
    EXPECT_EQ(f.not_sent_other, 0u);
    EXPECT_TRUE(f.passed()) << navsim::RunCheck::text(f);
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
