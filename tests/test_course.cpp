// The course: the world model (places, vehicle, sentences), what a run
// keeps of its track, and short runs of the closed loop on both targets.
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <regex>

#include "course.h"
#include "course_map.h"
#include "course_output.h"
#include "world/course.h"
#include "contract.h"
#include "navsim_run.h"

namespace {

namespace fs = std::filesystem;

// The world's model on the course every build knows.
const harness::Course &kDefault = harness::default_course();

// Both halves of the map are checked here: metres north and west from waypoint 0, and the minutes
// and signed degrees worked back from them. Waypoint 0 stands at 1.979' N, 5.139' W, so waypoint 1
// at 1.970', 5.124' is 0.009' south and 0.015' east of it.
TEST(CourseWorld, WaypointsOnTheEarth)
{
    const sim::Geo map = harness::course_map(kDefault);
    sim::Point p0 = harness::waypoint_point(kDefault, 0), p1 = harness::waypoint_point(kDefault, 1);
    EXPECT_DOUBLE_EQ(p0.north, 0);
    EXPECT_DOUBLE_EQ(p0.west, 0);
    // lat_minutes and lon_minutes give minutes past the course's whole degree, while latitude and
    // longitude below give full signed degrees.
    EXPECT_NEAR(map.lat_minutes(p1), 1.97, 1e-9);
    EXPECT_NEAR(map.lon_minutes(p1), 5.124, 1e-9);
    // Waypoint 1 lies south and east of waypoint 0; a minute of longitude
    // is shorter than one of latitude by cos(45 degrees).
    EXPECT_NEAR(p1.north, -0.009 * 1852, 1e-6);
    // West is the positive axis, so an eastward step is negative: -0.015 x 1852 x 0.7071 is about
    // -19.64 m.
    EXPECT_NEAR(p1.west, -0.015 * 1852 * std::cos(M_PI / 4), 1e-6);
    EXPECT_NEAR(map.latitude(p1), 45 + 1.97 / 60, 1e-12);
    // The sign turns over between the two forms: minutes west are held as a positive number, but a
    // longitude in degrees is negative west of Greenwich.
    EXPECT_NEAR(map.longitude(p1), -(75 + 5.124 / 60), 1e-12);
}

// Off the default degrees the map's scale and the sentences follow the
// course's; a rover past a whole degree's line is in the next degree, as a
// receiver tells it.
TEST(CourseWorld, AnotherDegreeScalesTheMapAndNamesItsDegrees)
{
    // A position value counts 600000 to the minute: 23443200 / 600000 = 39.0720 and 12520800 /
    // 600000 = 20.8680.
    const sim::Geo geo(47, 122, 23443200, 12520800);  // 47 39.0720 N, 122 20.8680 W
    const double scale = std::cos(47 * M_PI / 180);
    EXPECT_DOUBLE_EQ(geo.west_scale(), scale);
    // Longitude values grow toward the west, so taking 6000 away moves the point east.
    const sim::Point p = geo.from_values(23443200 + 6000, 12520800 - 6000);  // 0.01' north, 0.01' east
    EXPECT_NEAR(p.north, 0.01 * 1852, 1e-9);
    EXPECT_NEAR(p.west, -0.01 * 1852 * scale, 1e-9);
    EXPECT_NEAR(geo.latitude(p), 47 + 39.082 / 60, 1e-12);
    EXPECT_NEAR(geo.longitude(p), -(122 + 20.858 / 60), 1e-12);
    const std::string e = sim::nmea_epoch(geo, p, 0, 0, 1.5);
    // rfind with position 0 can match only at the very start, so this asks that the epoch begins
    // with GGA; the RMC sentence comes later and is looked for anywhere.
    EXPECT_EQ(e.rfind("$GPGGA,120000.00,4739.0820,N,12220.8580,W,1,", 0), 0u) << e;
    EXPECT_NE(e.find("$GPRMC,120000.00,A,4739.0820,N,12220.8580,W,"), std::string::npos) << e;

    // 35999400 / 600000 = 59.9990 and 600 / 600000 = 0.0010, so the origin sits a thousandth of a
    // minute from a whole-degree line on both axes.
    const sim::Geo edge(47, 122, 35999400, 600);  // 59.9990' N, 0.0010' W
    // Going north, 59.9990 + 0.0020 = 60.0010 has to come out as 48 degrees 00.0010. In the last
    // case 59.9990 + 0.00096 = 59.99996 is still below the line and reaches 60.0000 only when
    // rounded to four decimals, so the carry into the degrees must come after the rounding, or the
    // field would read 4760.0000.
    const struct {
        const char *why;
        double north, west;  // minutes from the origin
        const char *fields;
    } cases[] = {
        {"north across the line", 0.002, 0, "4800.0010,N,12200.0010,W"},
        {"east across the line", 0, -0.002, "4759.9990,N,12159.9990,W"},
        {"rounding onto the line", 0.00096, 0, "4800.0000,N,12200.0010,W"},
    };
    for (const auto &c : cases) {
        // The offsets are turned from minutes into metres with the same 1852 and cosine the map
        // divides by, so the sentence gets back the exact minutes of the table.
        const std::string s = sim::nmea_epoch(edge, {c.north * 1852, c.west * 1852 * scale}, 0, 0, 1.5);
        EXPECT_EQ(s.find(std::string("$GPGGA,120000.00,") + c.fields + ",1,"), 0u) << c.why << "\n" << s;
    }
}

// Each case holds one steering command for a simulated second and compares only the signs of the
// movement, which pins down the axes and the turning sense without tying the test to the vehicle's
// exact path.
TEST(CourseWorld, VehicleTurnsAndMovesInTheFirmwaresAngles)
{
    struct Case {
        double heading;
        bool left;
        int byte;
        double dnorth, dwest, dheading;  // signs of the changes over 1 s
    };
    // Angles grow from north toward west; the direction line high (1) turns
    // toward growing angle, at a rate in proportion to the byte.
    constexpr int full = harness::kMaxByte;
    // Third case: from 180 a full left turn ends near 210, where both cosine and sine are
    // negative, so the vehicle has gone south and east. Fourth: from 0 a full right turn ends near
    // -30, so north still grows and west falls.
    const Case cases[] = {{0, true, 0, 1, 0, 0}, {90, true, 0, 0, 1, 0}, {180, true, full, -1, -1, 1}, {0, false, full, 1, -1, -1}};
    for (const Case &c : cases) {
        // The steering lag is one step long, so the turn rate is at its full value almost from the
        // start and the angle after a second can be held to 30 within half a degree.
        sim::Vehicle v({.speed = 1.5, .max_turn_rate = 30, .steering_lag = 0.01}, {}, c.heading);
        v.command(c.left, harness::steering_share(c.byte));
        for (int i = 0; i < 100; ++i) v.step(0.01);
        // Anything under 1e-6 counts as no change; driving at exactly 90 degrees leaves a tiny
        // rounding residue in the north position that would otherwise have a sign.
        auto sign = [](double x) { return std::abs(x) < 1e-6 ? 0 : x > 0 ? 1 : -1; };
        EXPECT_EQ(sign(v.position().north), c.dnorth) << c.heading;
        EXPECT_EQ(sign(v.position().west), c.dwest) << c.heading;
        // remainder folds the difference into -180..180, so a turn from 0 to the right reads as
        // -30 whether the vehicle holds its heading as -30 or as 330.
        double dh = std::remainder(v.heading() - c.heading, 360.0);
        EXPECT_EQ(sign(dh), c.dheading) << c.heading;
        if (c.byte == full) {
            EXPECT_NEAR(std::abs(dh), 30, 0.5) << "full rate at the cap";
        }
        // distance is the length of the path driven, not the straight line from the start, so it
        // is 1.5 m in the turning cases too.
        EXPECT_NEAR(v.distance(), 1.5, 1e-9);
    }
}

// The checksums are worked out afresh from the text, and the count of well-formed sentences guards
// the framing: one with a bad ending or lower-case digits would not match the pattern and would be
// missed from the six.
TEST(CourseWorld, EpochSentencesCarryThePositionWithRightChecksums)
{
    std::string e = sim::nmea_epoch(harness::course_map(kDefault), harness::waypoint_point(kDefault, 2), 75.4, 90, 1.5);
    std::regex sentence(R"(\$([^*$]*)\*([0-9A-F]{2})\r\n)");
    int n = 0;
    for (std::sregex_iterator it(e.begin(), e.end(), sentence), end; it != end; ++it, ++n) {
        unsigned sum = 0;
        // The checksum is the exclusive-or of the characters between "$" and "*". The cast keeps a
        // char with its top bit set from spreading its sign into the upper bits of the sum.
        for (char c : (*it)[1].str()) sum ^= static_cast<unsigned char>(c);
        EXPECT_EQ(std::stoul((*it)[2].str(), nullptr, 16), sum) << (*it)[0];
    }
    EXPECT_EQ(n, 6) << "GGA, GSA, three GSV and RMC";
    // 75.4 s after the noon start is 12:01:15.4; the sentence drops the fraction.
    EXPECT_EQ(e.rfind("$GPGGA,120115.00,4501.9590,N,07505.1160,W,1,", 0), 0u) << e;
    // The vehicle's 90 degrees means west, which a compass calls 270, and 1.5 m/s is 2.9 knots.
    EXPECT_NE(e.find("$GPRMC,120115.00,A,4501.9590,N,07505.1160,W,2.9,270.0,"), std::string::npos) << e;
}

// The course's clock is its own, not the host's: the same run gives the
// same sentences and the same GPX on any day, and a run past midnight
// moves on into the next day and year.
TEST(CourseWorld, TheClockStartsAtNoonOnItsOwnDateAndRollsOver)
{
    // Noon to midnight is 43200 s. Half a second before it the sentence must still say 235959, cut
    // and not rounded into the next day. Eleven days after the midnight that begins 21 December is
    // 1 January, and 59 more (31 + 28) reach 1 March, as 2027 has no leap day.
    const struct {
        double t;
        int y, mo, d, h, mi;
        double s;
        const char *rmc;  // time and date fields
    } cases[] = {
        {0, 2026, 12, 20, 12, 0, 0, "120000.00,A,"},
        {43199.5, 2026, 12, 20, 23, 59, 59.5, "235959.00,A,"},
        {43200, 2026, 12, 21, 0, 0, 0, "000000.00,A,"},
        {43200 + 11 * 86400 - 1, 2026, 12, 31, 23, 59, 59, "235959.00,A,"},
        {43200 + 11 * 86400, 2027, 1, 1, 0, 0, 0, "000000.00,A,"},
        {43200 + (11 + 59) * 86400, 2027, 3, 1, 0, 0, 0, "000000.00,A,"},
    };
    for (const auto &c : cases) {
        const sim::UtcTime u = sim::course_clock(c.t);
        EXPECT_EQ(std::tuple(u.year, u.month, u.day, u.hour, u.minute), std::tuple(c.y, c.mo, c.d, c.h, c.mi)) << c.t;
        EXPECT_DOUBLE_EQ(u.second, c.s) << c.t;
        const std::string e = sim::nmea_epoch(harness::course_map(kDefault), harness::waypoint_point(kDefault, 0), c.t, 0, 1.5);
        char date[16];
        // RMC writes its date as day, month and two-digit year, so 20 December 2026 is 201226. The
        // commas on both sides keep the match to a whole field.
        std::snprintf(date, sizeof date, ",%02d%02d%02d,", c.d, c.mo, c.y % 100);
        const auto rmc = e.find("$GPRMC,");
        ASSERT_NE(rmc, std::string::npos);
        // The 7 steps over "$GPRMC," to the time field, which is followed by the A of a valid fix.
        EXPECT_EQ(e.compare(rmc + 7, std::strlen(c.rmc), c.rmc), 0) << e;
        // The search starts at the RMC sentence, so digits in an earlier sentence cannot stand in
        // for the date.
        EXPECT_NE(e.find(date, rmc), std::string::npos) << c.t << " " << e;
    }
}

// The reader takes a sentence as the firmware's window holds it: printable
// characters from "$" to "*", then two checksum digits.
TEST(CourseWorld, TheReaderFindsSentencesAndChecksTheirChecksum)
{
    const std::string gga = sim::nmea_sentence("GPGGA,120115.00,4501.9590,N,07505.1160,W,1,08,0.9,102.0,M,-34.0,M,,");
    const std::string lower = [&] {
        std::string s = gga;
        // The sentence ends in two checksum digits, CR and LF, so the digits are the characters at
        // size - 4 and size - 3.
        for (std::size_t i = s.size() - 4; i < s.size() - 2; ++i) s[i] = static_cast<char>(std::tolower(s[i]));
        return s;
    }();
    constexpr std::size_t kNone = std::string::npos;
    struct Case {
        const char *why;
        std::string text;
        std::size_t from;  // of the first sentence found
        bool checksum_ok, gga;
    };
    // Some texts are built with care for their lengths. The junk is given an explicit length of 4
    // because it holds a NUL, and "$GPGGA,1201," is 12 characters, which is where the whole
    // sentence after it begins. The cut text keeps the star and one digit: it is still found, but
    // its checksum does not hold. A GGA needs the exact five capitals and a field after them,
    // hence the last three cases.
    const Case cases[] = {
        {"as written", gga, 0, true, true},
        {"lower-case digits", lower, 0, true, true},
        {"a spoiled checksum", sim::nmea_sentence(gga.substr(1, gga.find('*') - 1), 0x21), 0, false, true},
        {"digits cut by the end of the text", gga.substr(0, gga.find('*') + 2), 0, false, true},
        {"after junk", std::string("\xFF\0*,", 4) + gga, 4, true, true},
        {"another sentence begins before the star", "$GPGGA,1201," + gga, 12, true, true},
        {"an unprintable byte before the star", "$GPGGA,12\x01" + gga.substr(7), kNone, false, false},
        {"no star", gga.substr(0, gga.find('*')), kNone, false, false},
        {"another kind", sim::nmea_sentence("GPRMC,120115.00,A,4501.9590,N"), 0, true, false},
        {"a four-letter address", sim::nmea_sentence("GPGA,120115.00,4501.9590,N"), 0, true, false},
        {"a lower-case address", sim::nmea_sentence("GPgGA,120115.00,4501.9590,N"), 0, true, false},
        {"no field", sim::nmea_sentence("GPGGA"), 0, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const auto found = sim::nmea_find(c.text);
        if (c.from == kNone) {
            EXPECT_TRUE(found.empty());
            continue;
        }
        ASSERT_FALSE(found.empty());
        const sim::NmeaFound &f = found[0];
        EXPECT_EQ(f.from, c.from);
        // to is one past the second checksum digit, so CR and LF lie outside the sentence. The min
        // covers the text that ends after one digit.
        EXPECT_EQ(f.to, std::min(c.text.find('*', c.from) + 3, c.text.size()));
        EXPECT_EQ(f.checksum_ok, c.checksum_ok);
        EXPECT_EQ(f.gga(), c.gga);
        // Fields are counted with the address as 0, so latitude is 2 and longitude 4. Only the GGA
        // cases are sure to carry both.
        if (c.gga) {
            EXPECT_EQ(f.field(2), "4501.9590");
            EXPECT_EQ(f.field(4), "07505.1160");
        }
    }
    // Two sentences back to back are both found: the CR and LF between them do not spoil the
    // second.
    EXPECT_EQ(sim::nmea_find(gga + gga).size(), 2u);
    EXPECT_EQ(sim::nmea_find(gga)[0].field(99), "") << "past the last field";
}

// ---- what a run keeps of its track ---------------------------------------------

TEST(CourseTrack, ThinnedEvenlyKeepingTheFirstAndTheLatest)
{
    // With a bound of 4 the spacing doubles whenever a fifth evenly spaced sample would be kept:
    // the sample at 4 leaves 0, 2, 4, and the one at 8 leaves 0, 4, 8. The latest sample is added
    // even off the spacing, as with 5 after 0, 2, 4, so the result can be one longer than the
    // bound.
    struct Case {
        std::size_t offered;
        std::vector<double> kept;  // sample times (= their index)
    };
    const Case cases[] = {
        {3, {0, 1, 2}},         {4, {0, 1, 2, 3}},       {5, {0, 2, 4}},
        {6, {0, 2, 4, 5}},      {8, {0, 2, 4, 6, 7}},    {9, {0, 4, 8}},
        {10, {0, 4, 8, 9}},     {17, {0, 8, 16}},
    };
    for (const Case &c : cases) {
        harness::ThinnedTrack track(4);
        for (std::size_t i = 0; i < c.offered; ++i) track.add({static_cast<double>(i), {}, 0});
        std::vector<double> times;
        for (const auto &x : track.samples()) times.push_back(x.t);
        EXPECT_EQ(times, c.kept) << c.offered << " offered";
    }
    // Days of samples: never more than the bound (and the latest), evenly spaced.
    harness::ThinnedTrack day;
    // Two samples to the simulated second for a whole day, 172800 in all.
    constexpr std::size_t kDay = 2 * 86400;
    for (std::size_t i = 0; i < kDay; ++i) day.add({static_cast<double>(i), {}, 0});
    const auto kept = day.samples();
    ASSERT_LE(kept.size(), harness::ThinnedTrack::kMaxPoints + 1);
    // Doubling the spacing leaves about half the points, so a long track should not hold fewer
    // than that.
    EXPECT_GE(kept.size(), harness::ThinnedTrack::kMaxPoints / 2);
    EXPECT_EQ(kept.front().t, 0);
    EXPECT_EQ(kept.back().t, kDay - 1);
    // The loop stops short of the last gap, since the latest sample need not fall on the even
    // spacing.
    for (std::size_t i = 2; i + 1 < kept.size(); ++i) EXPECT_EQ(kept[i].t - kept[i - 1].t, kept[1].t - kept[0].t);
}

// The tally takes samples one at a time and keeps no list of them; its summary must read the same
// as summarize gives from the full list. The sine term moves the samples off the straight line so
// that there is a deviation to sum up.
TEST(CourseTrack, TheTallyGivesTheSummaryOfItsPass)
{
    const harness::Course &course = harness::default_course();
    std::vector<harness::TrackSample> samples;
    for (int i = 0; i < 400; ++i) {
        const double f = i / 400.0;
        const sim::Point a = harness::waypoint_point(course, static_cast<std::size_t>(i / 100)),
                        b = harness::waypoint_point(course, static_cast<std::size_t>(i / 100 + 1));
        const sim::Point p{a.north + (b.north - a.north) * f + 3 * std::sin(i), a.west + (b.west - a.west) * f};
        // Samples are half a second apart and the index rises every 100 of them: sample 250 is at
        // 125 s with index 3.
        samples.push_back({0.5 * i, p, i / 100 + 1});
    }
    const std::vector<std::pair<double, int>> advances = {{40, 0}, {90, 1}};
    harness::CourseTally tally(course);
    for (int i = 0; i < 150; ++i) tally.add(samples[i]);
    // The restart comes before sample 150, at 75 s, in the middle of a leg, so what the tally held
    // of that leg has to go as well.
    tally.restart();  // a power-up: only what comes after counts
    for (std::size_t i = 150; i < samples.size(); ++i) tally.add(samples[i]);
    const std::vector<harness::TrackSample> pass(samples.begin() + 150, samples.end());
    EXPECT_EQ(harness::summary_text(tally.summary(advances, 321.5, false)),
              harness::summary_text(harness::summarize(course, pass, advances, 321.5, false)));
}

// A soak longer than the bound: its GPX holds a thinned track that still
// runs to the end of the run.
TEST(CourseTrack, ALongRunsGpxIsThinnedToItsBound)
{
    const fs::path dir = scratch_dir("long_gpx");
    const fs::path gpx = dir / "t.gpx";
    auto r = run_navsim("--quiet --console /dev/null --soak --seconds 5000 --gpx " + gpx.string());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string g = slurp(gpx);
    std::size_t trkpts = 0;
    for (auto p = g.find("<trkpt "); p != std::string::npos; p = g.find("<trkpt ", p + 1)) ++trkpts;
    // 5000 s at two samples a second is 10000 samples; halved once they come to 5000 points, and
    // the run's last sample makes 5001.
    EXPECT_EQ(trkpts, 10000u / 2 + 1) << "every second sample, and the last";
    // Noon plus 5000 s is 13:23:20. The closing trkseg tag is part of the search so that the match
    // can only be the final point.
    EXPECT_NE(g.find("<time>2026-12-20T13:23:20.0Z</time></trkpt>\n  </trkseg>"), std::string::npos)
        << "the last point is the run's end";
    EXPECT_NE(r.err.find("course done in 350.0 s, then held until 5000.0 s"), std::string::npos) << r.err;
    // A failed ASSERT above returns before this and leaves the directory for a look at its files.
    fs::remove_all(dir);
}

// Gives each test a scratch directory named after it. For a parameterised test the name includes
// the parameter, so its instances do not write over one another.
struct CourseRun : ::testing::Test {
    fs::path dir = scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    void TearDown() override
    {
        // After a failure the directory stays, with the console, track and steering files that
        // show what went wrong.
        if (!HasFailure()) fs::remove_all(dir);
    }
};

// The time limit is far short of the whole course, so the run must end with exit code 1, yet still
// write its picture and its GPX with what was driven.
TEST_F(CourseRun, FirstLegsInOrderWithTrackAndGpx)
{
    auto svg = dir / "t.svg", gpx = dir / "t.gpx";
    auto r = run_navsim("--quiet --max-seconds 70 --track " + svg.string() + " --gpx " + gpx.string());
    EXPECT_EQ(r.exit_code, 1) << "unfinished within --max-seconds";
    EXPECT_NE(r.err.find("not finished within 70 simulated s"), std::string::npos) << r.err;
    // Waypoints 0 to 4 reached, each later than the one before.
    double last = -1;
    for (int i = 0; i <= 4; ++i) {
        std::smatch m;
        // The row must start on a new line with spaces before the index and after it, so a search
        // for waypoint 1 cannot match the row of waypoint 10.
        std::regex row("\n +" + std::to_string(i) + " +([0-9.]+) s ");
        ASSERT_TRUE(std::regex_search(r.err, m, row)) << "waypoint " << i << " not reached\n" << r.err;
        double t = std::stod(m[1]);
        EXPECT_GT(t, last);
        last = t;
    }
    std::string picture = slurp(svg);
    EXPECT_NE(picture.find("<svg"), std::string::npos);
    EXPECT_NE(picture.find("NOT finished"), std::string::npos);
    std::string g = slurp(gpx);
    EXPECT_NE(g.find("<gpx version=\"1.1\""), std::string::npos);
    std::size_t wpts = 0, trkpts = 0;
    for (auto p = g.find("<wpt "); p != std::string::npos; p = g.find("<wpt ", p + 1)) ++wpts;
    for (auto p = g.find("<trkpt "); p != std::string::npos; p = g.find("<trkpt ", p + 1)) ++trkpts;
    // The GPX lists the whole course, indexes 0 to 10, not just the waypoints reached in the time
    // given.
    EXPECT_EQ(wpts, 11u);
    // 70 s at two samples a second is about 140 points, well under the bound that would thin them.
    EXPECT_GT(trkpts, 100u);
    // Waypoint 0 in decimal degrees: 45 + 1.979 / 60 = 45.0329833, and -(75 + 5.139 / 60) =
    // -75.0856500.
    EXPECT_NE(g.find("<wpt lat=\"45.0329833\" lon=\"-75.0856500\"><name>WP0</name>"), std::string::npos);
}

// The world is sampled on the receiver's epochs, so the milliseconds of
// soft-float work the chip spends on the bearing search (which the host
// build does in no simulated time) must not show in a single byte, over
// the whole course; on the small part too, in its 4 KB of RAM.
struct PartImage {
    const char *part, *image;  // under the arm build's tree
    int system_stack;          // bytes the part's RAM leaves the System stack
};
struct CourseOnPart : CourseRun, ::testing::WithParamInterface<PartImage> {};

// The same course is driven twice, once by the host build and once by the part's flash image, and
// the console bytes and steering bursts are compared. The checks on the arm run's summary come
// first, so a wrong image or a crash is told apart from a mere difference in output.
TEST_P(CourseOnPart, TheFlashImageDrivesTheCourseAsTheHostBuildDoes)
{
    const PartImage &p = GetParam();
    const auto host = dir / "host.txt", arm = dir / "arm.txt";
    const auto host_csv = dir / "host.csv", arm_csv = dir / "arm.csv";
    auto h = run_navsim("--quiet --console " + host.string() + " --steering " + host_csv.string());
    auto r = run_navsim("--quiet --image " + (fs::path(VNX_IMAGE_DIR) / p.image).string() + " --console " +
                        arm.string() + " --steering " + arm_csv.string());
    EXPECT_EQ(h.exit_code, 0) << h.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("data abort"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::string("register accesses, on the ") + p.part + " ("), std::string::npos)
        << "the part the image is linked for\n" << r.err;
    // The stack size is worked out from the image, so a change in the firmware's static data or in
    // its linker layout changes the figures given for both parts below.
    EXPECT_TRUE(std::regex_search(r.err, std::regex("System stack: deepest use [0-9]+ of " +
                                                    std::to_string(p.system_stack) + " bytes")))
        << "the part's RAM, from the image's own layout\n" << r.err;
    for (int i = 0; i <= 10; ++i) {
        EXPECT_TRUE(std::regex_search(r.err, std::regex("\n +" + std::to_string(i) + " +[0-9.]+ s ")))
            << "waypoint " << i << " not reached\n" << r.err;
    }
    EXPECT_NE(r.err.find("navsim: course done: "), std::string::npos) << r.err;
    std::string host_bytes = slurp(host);
    // More than 2550 lines are asked for, so that two empty or cut-off files cannot pass as equal.
    EXPECT_GT(std::count(host_bytes.begin(), host_bytes.end(), '\n'), 170 * 15);
    // Compared with == inside EXPECT_TRUE, so a difference does not print two whole console files
    // into the test log.
    EXPECT_TRUE(host_bytes == slurp(arm)) << "console bytes differ between the builds";
    // The same bursts; only their times differ, by the chip's compute time.
    auto without_times = [](const std::string &csv) { return std::regex_replace(csv, std::regex("\n[0-9.]+,"), "\n"); };
    EXPECT_EQ(without_times(slurp(host_csv)), without_times(slurp(arm_csv)));
}

// The two stack figures differ by 4096 bytes, just the 4 KB by which the parts' RAM differs. The
// generator's strings become part of the test names, where gtest takes only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(EachPart, CourseOnPart,
                         ::testing::Values(PartImage{"lpc2103", "firmware.elf", 5712},
                                           PartImage{"lpc2102", "lpc2102/firmware.elf", 1616}),
                         [](const auto &info) { return std::string(info.param.part); });

// After an exception the firmware restarts as from power-up, wherever the
// vehicle is: waypoint 0 again, the encoder total from zero, and it drives
// the legs on from there.
struct CourseRestart : CourseRun, ::testing::WithParamInterface<const char *> {};

TEST_P(CourseRestart, TheFlashImageDrivesOnFromWaypointZero)
{
    const char *kind = GetParam();
    const auto console = dir / "console.txt";
    // The exception is injected 15 s into a 40 s run, which leaves 25 s for the firmware to start
    // again and reach waypoints 0 to 2.
    auto r = run_navsim(std::string("--quiet --seconds 40 --target arm --inject ") + kind +
                        "@15 --console " + console.string());
    EXPECT_EQ(r.exit_code, 1) << "a restart fails the run check: " << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("restarted at 15\\.[0-9] s"))) << r.err;
    std::string text = slurp(console);
    const std::string greeting(harness::kGreeting);
    // The search starts at 1 to pass over the greeting of the first power-up, at the start of the
    // text.
    std::size_t again = text.find(greeting, 1);
    ASSERT_NE(again, std::string::npos) << text;
    std::string after = text.substr(again);
    std::smatch m;
    // regex_search takes the earliest match, so these are the numbers of the first report after
    // the restart.
    ASSERT_TRUE(std::regex_search(after, m, std::regex("encoder counts: ([0-9]+)\ntotal counts: ([0-9]+)\n"
                                                       "point count: ([0-9]+)")))
        << after;
    EXPECT_EQ(m[1], m[2]) << "the total starts again from the first count";
    EXPECT_LE(std::stoi(m[3]), 1) << "steered for waypoint 0 first";
    // The summary tells of the pass since the restart.
    for (int i = 0; i <= 2; ++i) {
        std::regex row("\n +" + std::to_string(i) + " +([0-9.]+) s ");
        ASSERT_TRUE(std::regex_search(r.err, m, row)) << "waypoint " << i << " not reached\n" << r.err;
        // Times in the summary run from the start of the simulation, not from the restart, so a
        // row kept from the first pass would show up as a time before 15 s.
        EXPECT_GT(std::stod(m[1]), 15.0);
    }
}

INSTANTIATE_TEST_SUITE_P(AfterAnException, CourseRestart, ::testing::Values("undef", "dabort"),
                         [](const auto &info) { return std::string(info.param); });

// The example courses, each driven to its end by a firmware built from
// the same file, on the host build (navsim over that firmware) and as a
// flash image, to the same console bytes and steering.
struct Example {
    const char *name, *file;
    int last;
};
const Example kExamples[] = {
    {"park_loop", "examples/courses/park_loop.gpx", 7},
    {"harbour", "examples/courses/harbour.waypoints", 5},
};

// Each example has its own host navsim, since there the firmware is compiled into the program. For
// the arm side one navsim serves all the examples and only the image changes.
std::string example_navsim(const Example &x) { return std::string(VNX_BUILD_DIR) + "/courses/" + x.name + "/navsim"; }
std::string example_image(const Example &x, const char *ext = ".elf")
{
    return std::string(VNX_IMAGE_DIR) + "/courses/" + x.name + "/firmware" + ext;
}
std::string example_file(const Example &x) { return std::string(VNX_SOURCE_DIR) + "/" + x.file; }

struct ExampleRun : CourseRun, ::testing::WithParamInterface<Example> {};

TEST_P(ExampleRun, DrivenToItsEndOnBothTargets)
{
    const Example &x = GetParam();
    const auto host = dir / "host.txt", arm = dir / "arm.txt", host_csv = dir / "host.csv", arm_csv = dir / "arm.csv";
    const std::string common = " --quiet --verify --course-file " + example_file(x);
    // The braced list runs its commands from left to right, the host first. Both get the same
    // course file, which must match the table inside the firmware each one drives.
    const NavsimResult results[] = {
        run_command(example_navsim(x) + common + " --console " + host.string() + " --steering " + host_csv.string()),
        run_navsim("--image " + example_image(x) + common + " --console " + arm.string() + " --steering " +
                   arm_csv.string()),
    };
    for (const NavsimResult &r : results) {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        for (int i = 0; i <= x.last; ++i) {
            EXPECT_TRUE(std::regex_search(r.err, std::regex("\n +" + std::to_string(i) + " +[0-9.]+ s ")))
                << "waypoint " << i << " not reached\n" << r.err;
        }
        EXPECT_NE(r.err.find("navsim: course done: "), std::string::npos) << r.err;
        // The comma ends the number, so an index of 7 cannot be matched by the start of a longer
        // one.
        EXPECT_NE(r.err.find("waypoint index " + std::to_string(x.last) + ","), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("waypoint index outside 0.." + std::to_string(x.last) + " in 0 report(s)"),
                  std::string::npos)
            << r.err;
    }
    const std::string host_bytes = slurp(host);
    EXPECT_TRUE(host_bytes == slurp(arm)) << "console bytes differ between the builds";
    auto without_times = [](const std::string &csv) { return std::regex_replace(csv, std::regex("\n[0-9.]+,"), "\n"); };
    EXPECT_EQ(without_times(slurp(host_csv)), without_times(slurp(arm_csv)));
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleRun, ::testing::ValuesIn(kExamples),
                         [](const auto &info) { return std::string(info.param.name); });

// A course file drives the world only for a firmware built from it:
// another one is refused, naming the configure step that builds one, and
// nothing is written.
TEST_F(CourseRun, ACourseFileMustBeTheFirmwaresOwnTable)
{
    const Example &park = kExamples[0], &harbour = kExamples[1];
    const std::string bad = (dir / "bad.gpx").string(), console = (dir / "console.txt").string();
    // The stream is a temporary, so the file is written and closed by the end of this statement.
    // Its one route point is below the two a course needs.
    std::ofstream(bad) << "<gpx><rte><rtept lat=\"47.5\" lon=\"-122.5\"/></rte></gpx>\n";
    // The park's course as a mission file: another file, the same table.
    const std::string mission = (dir / "park.waypoints").string();
    {
        // The mission file is written in a block of its own so that the stream is closed before a
        // navsim reads the file.
        const harness::Course park_course = harness::read_course(example_file(park));
        std::ofstream m(mission);
        m << "QGC WPL 110\n";
        int i = 0;
        for (const harness::Waypoint &w : park_course.waypoints) {
            char row[160];
            // There are 36e6 position values to the degree (600000 x 60), so one is about 2.8e-8
            // degrees. Nine decimals are off by at most 5e-10, a small part of one value, so
            // reading the file back rounds to the same table. Longitude is written negative for
            // west.
            std::snprintf(row, sizeof row, "%d\t0\t0\t16\t0\t0\t0\t0\t%.9f\t%.9f\t0\t1\n", i++,
                          park_course.lat_deg + w.lat_value / 36e6, -(park_course.lon_deg + w.lon_value / 36e6));
            m << row;
        }
    }
    struct Case {
        const char *why;
        std::string command;
        // 1 is for a course that is refused or cannot be read, 2 for options that do not go
        // together.
        int code;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"an example on the default host firmware", std::string(NAVSIM_PATH) + " --course-file " + example_file(park), 1,
         {"navsim: " + example_file(park) + " is not the course this navsim's firmware steers (built-in)",
          "cmake --preset host -DVNX_COURSE=" + example_file(park) + " && cmake --build --preset host"}},
        {"an example on the default image", std::string(NAVSIM_PATH) + " --target arm --course-file " + example_file(park),
         1, {"is not the course", "firmware.elf steers (built-in)", "cmake --preset arm -DVNX_COURSE="}},
        {"an image of another example",
         std::string(NAVSIM_PATH) + " --image " + example_image(harbour) + " --course-file " + example_file(park), 1,
         {"steers (examples/courses/harbour.waypoints)"}},
        {"a raw image", std::string(NAVSIM_PATH) + " --image " + example_image(park, ".bin") + " --course-file " +
                            example_file(park),
         1, {"firmware.bin does not tell which course it steers", "give the ELF"}},
        {"a course file the firmware cannot steer", example_navsim(park) + " --course-file " + bad, 1,
         {"navsim: " + bad + " has 1 waypoint; a course needs at least 2"}},
        {"a course file that is not there", std::string(NAVSIM_PATH) + " --course-file " + dir.string() + "/none.gpx",
         1, {"none.gpx"}},
        {"a course file with a log", std::string(NAVSIM_PATH) + " --nmea /dev/null --course-file " + example_file(park),
         2, {"--course-file belongs to the course"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const NavsimResult r = run_command(c.command + " --quiet --console " + console);
        EXPECT_EQ(r.exit_code, c.code) << r.err;
        for (const std::string &w : c.words) EXPECT_NE(r.err.find(w), std::string::npos) << w << "\n" << r.err;
        // The console path is on every command line, so a file here would mean that navsim opened
        // its outputs before it checked the course.
        EXPECT_FALSE(fs::exists(console)) << "nothing written";
    }
    // The firmware's own table, from a file of either kind or from the
    // image, drives.
    for (const std::string &command :
         {example_navsim(park) + " --course-file " + mission, example_navsim(park),
          std::string(NAVSIM_PATH) + " --image " + example_image(park) + " --course-file " + mission,
          std::string(NAVSIM_PATH) + " --image " + example_image(park)}) {
        // Three cycles are enough to show that the table was accepted and the firmware runs; the
        // full drive is ExampleRun's part.
        const NavsimResult r = run_command(command + " --quiet --verify --cycles 3 --console /dev/null");
        EXPECT_EQ(r.exit_code, 0) << command << "\n" << r.err;
    }
}

TEST_F(CourseRun, ArgumentsOfTheCourse)
{
    // Values out of range or of the wrong form, then options that clash: --course and --track do
    // not go with a log, and --soak needs both a --seconds and the course.
    for (const char *args : {"--speed 0", "--turn-rate -3", "--gps-noise x", "--seed 1.5", "--max-seconds 0",
                             "--course --nmea /dev/null", "--nmea /dev/null --track x.svg", "--soak",
                             "--nmea /dev/null --soak --seconds 9"}) {
        auto r = run_navsim(args);
        // Exit code 2 with the usage text tells a wrong command line from a run that failed, which
        // ends with 1.
        EXPECT_EQ(r.exit_code, 2) << args;
        EXPECT_NE(r.err.find("usage: navsim"), std::string::npos) << args;
    }
}

}  // namespace
