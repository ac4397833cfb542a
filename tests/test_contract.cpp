// The contract the rig relies on, held against the firmware itself: the
// waypoint table and last index as its main assigns them (the table this
// build's firmware is compiled with), the arrival radius and the steering
// burst by host-build calls, the greeting by a power-up.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "GPS.h"
#include "contract.h"
#include "course.h"
#include "crossTrack.h"
#include "devices/steering.h"
#include "devices/terminal.h"
#include "gpsOut.h"
#include "host_board.h"
#include "varnex.h"
#include "vnx_hwlib.h"
#include "wiring.h"

extern int vnx_main();  // the firmware's main, host build

namespace {

std::string text_of(const char *path)
{
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// main assigns the table of the header it includes; the harness's table is
// compiled from the header this build's firmware includes (its path comes
// from the build).
TEST(Contract, WaypointTableAndLastIndexAreTheFirmwaresOwn)
{
    const std::string main_src = text_of(GPSMAIN_SOURCE);
    EXPECT_NE(main_src.find("#include \"course_table.h\""), std::string::npos);
    std::smatch frame;
    ASSERT_TRUE(std::regex_search(main_src, frame,
                                  std::regex(R"(float xpt\[(\d+)\];\s*float ypt\[(\d+)\];[^;]*COURSE_TABLE\(xpt, ypt\);)")))
        << "main assigns the table into its own frame";
    EXPECT_EQ(std::stoul(frame[1]), harness::kMaxWaypoints);
    EXPECT_EQ(std::stoul(frame[2]), harness::kMaxWaypoints);

    const harness::Course &course = harness::builtin_course();
    const std::string src = text_of(COURSE_TABLE_HEADER);
    const std::regex entry(R"(xpt\[(\d+)\] = (-?\d+); ypt\[(\d+)\] = (-?\d+);)");
    std::size_t n = 0;
    for (std::sregex_iterator it(src.begin(), src.end(), entry), end; it != end; ++it, ++n) {
        const auto &m = *it;
        ASSERT_EQ(std::stoul(m[1]), n) << "entries assigned in order";
        ASSERT_EQ(m[1], m[3]) << m[0];
        ASSERT_LT(n, course.waypoints.size()) << "the firmware assigns more entries";
        EXPECT_EQ(std::stoi(m[2]), course.waypoints[n].lat_value) << "entry " << n;
        EXPECT_EQ(std::stoi(m[4]), course.waypoints[n].lon_value) << "entry " << n;
    }
    EXPECT_EQ(n, course.waypoints.size());
    std::smatch last, lat, lon;
    ASSERT_TRUE(std::regex_search(src, last, std::regex(R"(lastPoint = (\d+);)")));
    EXPECT_EQ(std::stoi(last[1]), course.last());
    ASSERT_TRUE(std::regex_search(src, lat, std::regex(R"(#define COURSE_LAT_DEG (\d+))")));
    ASSERT_TRUE(std::regex_search(src, lon, std::regex(R"(#define COURSE_LON_DEG (\d+))")));
    EXPECT_EQ(std::stoi(lat[1]), course.lat_deg);
    EXPECT_EQ(std::stoi(lon[1]), course.lon_deg);
    EXPECT_EQ(src, harness::course_table_text(course)) << "the generator's own text";
}

// The run check's bound on a position's way from the line to the report
// rests on these.
TEST(Contract, GpsWindowAndReceiveTimeoutAreTheFirmwaresOwn)
{
    EXPECT_EQ(buff, harness::kGpsWindow);
    EXPECT_EQ(SERINtimeout, harness::kGpsReceiveTimeoutUs);
}

// Guidance statics start afresh in each test case's process.
struct Arrival : HostBoard {};

TEST_F(Arrival, TheIndexMovesOnJustInsideTheRadiusAndHoldsAtIt)
{
    const harness::Waypoint wp = harness::builtin_course().waypoints.at(3);
    struct Case {
        const char *where;
        float x_off, y_off;  // from the waypoint, position units
        int next;
    };
    const float r = static_cast<float>(harness::kArrivalUnits);
    const Case cases[] = {
        {"just inside, south", -(r - 1), 0, 4},
        {"on the radius, south", -r, 0, 3},
        {"just outside, south", -(r + 1), 0, 3},
        {"just inside, diagonal", -(r - 2) * 0.6f, (r - 2) * 0.8f, 4},
        {"just outside, diagonal", -(r + 2) * 0.6f, (r + 2) * 0.8f, 3},
    };
    for (const Case &c : cases) {
        const float x = static_cast<float>(wp.lat_value) + c.x_off, y = static_cast<float>(wp.lon_value) + c.y_off;
        EXPECT_EQ(crossTrack(0, x, y, wp.lat_value, wp.lon_value, 3), c.next) << c.where;
    }
}

struct Burst : HostBoard {
    void SetUp() override
    {
        init_varnex();
        initGpsOut();
    }
};

TEST_F(Burst, ALargeErrorGoesOutAsOneBurstOfCappedFrames)
{
    using namespace harness::wiring;
    sim::SteeringController steering(chip, port_bit(kSteeringData), port_bit(kSteeringDirection));
    std::vector<sim::SteeringController::Burst> bursts;
    steering.on_burst([&](const sim::SteeringController::Burst &b) { bursts.push_back(b); });
    gpsOut(1000, 1);
    run_for(sim::ms(20));
    steering.flush(chip.clock.now() + sim::SteeringController::kBurstGap + 1);
    ASSERT_EQ(bursts.size(), 1u);
    const auto &b = bursts[0];
    EXPECT_EQ(b.frames, harness::kBurstFrames);
    EXPECT_EQ(b.errors, 0);
    EXPECT_EQ(b.value, harness::kMaxByte);
}

struct PowerUp : HostBoard {};

TEST_F(PowerUp, TheConsoleGreetsFirst)
{
    sim::ConsoleTerminal terminal(chip);
    sim::ConsoleRecord got(terminal);
    const sim::Picos limit = sim::ms(500);
    cpu.stop_when({[&] { return terminal.bytes_received() >= harness::kGreeting.size() || chip.clock.now() >= limit; },
                   [&] { return limit; }});
    try {
        vnx_main();
    } catch (const sim::RunStopped &) {
    }
    EXPECT_EQ(got.text(), harness::kGreeting);
}

}  // namespace
