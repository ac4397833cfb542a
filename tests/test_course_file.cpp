// Course files: the GPX and QGC WPL readers, the rules a course keeps for
// the firmware, the rounding of positions to the firmware's values, the
// tables generated for the examples and what the images built from them
// say of their course.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "course.h"
#include "navsim_run.h"

namespace {

namespace fs = std::filesystem;

struct CourseFile : ::testing::Test {
    fs::path dir = scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    void TearDown() override
    {
        if (!HasFailure()) fs::remove_all(dir);
    }
    fs::path write(const std::string &name, const std::string &text) const
    {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
};

std::string gpx(const std::string &body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gpx version=\"1.1\" creator=\"test\" "
           "xmlns=\"http://www.topografix.com/GPX/1/1\">\n" +
           body + "</gpx>\n";
}

std::string point(const char *tag, double lat, double lon)
{
    char b[128];
    std::snprintf(b, sizeof b, "  <%s lat=\"%.7f\" lon=\"%.7f\"/>\n", tag, lat, lon);
    return b;
}

std::string qgc_row(int index, int frame, int command, double lat, double lon)
{
    char b[200];
    std::snprintf(b, sizeof b, "%d\t0\t%d\t%d\t0.000000\t0.000000\t0.000000\t0.000000\t%.7f\t%.7f\t10.000000\t1\n",
                  index, frame, command, lat, lon);
    return b;
}

std::vector<harness::Waypoint> values(const harness::Course &c) { return c.waypoints; }

TEST(CoursePlace, PositionsRoundToTheNearestTenThousandthOfAMinute)
{
    struct Case {
        const char *why;
        double lat, lon;
        int lat_deg, lon_deg, lat_value, lon_value;
    };
    const Case cases[] = {
        {"the default course's waypoint 0", 45 + 1.979 / 60, -(75 + 5.139 / 60), 45, 75, 1187400, 3083400},
        {"on the whole degrees", 47, -122, 47, 122, 0, 0},
        {"1.4 ten-thousandths round down", 47 + 0.00014 / 60, -122.5, 47, 122, 60, 18000000},
        {"1.6 ten-thousandths round up", 47 + 0.00016 / 60, -(122 + 0.00016 / 60), 47, 122, 120, 120},
        // A hair below the next degree is the next degree's line.
        {"rounds up onto the next degree", 47.99999999, -122.99999999, 48, 123, 0, 0},
        {"the last value of a degree", 47 + 59.9999 / 60, -(122 + 59.9999 / 60), 47, 122, 35999940, 35999940},
        {"at the equator and Greenwich", 0.25, -0.0, 0, 0, 9000000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const harness::Placed p = harness::place(c.lat, c.lon);
        EXPECT_EQ(p.lat_deg, c.lat_deg);
        EXPECT_EQ(p.lon_deg, c.lon_deg);
        EXPECT_EQ(p.value.lat_value, c.lat_value);
        EXPECT_EQ(p.value.lon_value, c.lon_value);
    }
    // Every value is a multiple of 60 that the firmware's float table holds
    // exactly, up to the last one of a degree.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> lat(0, 89.99), lon(-179.99, 0);
    for (int i = 0; i < 10000; ++i) {
        const harness::Placed p = harness::place(lat(rng), lon(rng));
        for (int v : {p.value.lat_value, p.value.lon_value}) {
            ASSERT_EQ(v % 60, 0) << v;
            ASSERT_LT(v, 36000000);
            ASSERT_EQ(static_cast<double>(static_cast<float>(v)), v) << v;
        }
    }
}

// A route says the order to drive in: the first one, whatever waypoints
// or further routes the file holds.
TEST_F(CourseFile, GpxTakesItsFirstRouteElseItsWaypoints)
{
    const double a = 47 + 30.0 / 60, b = -(122 + 20.0 / 60);
    const double step = 0.0005;  // 0.03 minutes: 18000 position units
    const std::string route = "<rte><name>r</name>" + point("rtept", a, b) + point("rtept", a + step, b) +
                              point("rtept", a + step, b - step) + "</rte>\n";
    const std::string other = "<rte>" + point("rtept", a, b) + point("rtept", a - step, b) + "</rte>\n";
    const std::string wpts = point("wpt", a, b) + point("wpt", a, b + step);

    struct Case {
        const char *why;
        std::string text;
        std::vector<harness::Waypoint> want;
    };
    const int la = 18000000, lo = 12000000, s = 18000;
    const Case cases[] = {
        {"the route before the waypoints", gpx(wpts + route + other), {{la, lo}, {la + s, lo}, {la + s, lo + s}}},
        {"the waypoints without a route", gpx(wpts), {{la, lo}, {la, lo - s}}},
        {"namespace prefixes", std::regex_replace(gpx(route), std::regex("<(/?)(gpx|rte|rtept)"), "<$1g:$2"),
         {{la, lo}, {la + s, lo}, {la + s, lo + s}}},
        {"a byte-order mark and blank lines first", "\xEF\xBB\xBF\n\n" + gpx(wpts), {{la, lo}, {la, lo - s}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const fs::path f = write("c.gpx", c.text);
        const harness::Course course = harness::read_course(f.string());
        EXPECT_EQ(course.source, f.string());
        EXPECT_EQ(course.lat_deg, 47);
        EXPECT_EQ(course.lon_deg, 122);
        EXPECT_EQ(values(course), c.want);
        EXPECT_EQ(course.last(), static_cast<int>(c.want.size()) - 1);
        EXPECT_TRUE(course.notes.empty());
    }
}

// The home row is waypoint 0 whatever its command; then the waypoint rows
// in order, every other command passed over and told with its line.
TEST_F(CourseFile, QgcTakesTheHomeRowThenItsWaypointRows)
{
    const double a = 48.25, b = -123.75, step = 0.0005;
    const std::string text = "QGC WPL 110\r\n" + qgc_row(0, 0, 16, a, b) + qgc_row(1, 3, 22, 0, 0) +
                             qgc_row(2, 3, 16, a + step, b) + qgc_row(3, 0, 178, 0, 0) +
                             qgc_row(4, 6, 16, a + step, b + step) + "\n" + qgc_row(5, 3, 20, 0, 0);
    const harness::Course c = harness::read_course(write("m.waypoints", text).string());
    EXPECT_EQ(c.lat_deg, 48);
    EXPECT_EQ(c.lon_deg, 123);
    const int la = 9000000, lo = 27000000, s = 18000;
    EXPECT_EQ(values(c), (std::vector<harness::Waypoint>{{la, lo}, {la + s, lo}, {la + s, lo - s}}));
    ASSERT_EQ(c.notes.size(), 3u);
    EXPECT_NE(c.notes[0].find("m.waypoints line 3: command 22 is not a waypoint (16); skipped"), std::string::npos)
        << c.notes[0];
    EXPECT_NE(c.notes[1].find("line 5: command 178"), std::string::npos) << c.notes[1];
    EXPECT_NE(c.notes[2].find("line 8: command 20"), std::string::npos) << c.notes[2] << " (after a blank line)";
}

// What the firmware cannot steer is refused with the file, the line where
// one place in it is at fault, and why; the generator then writes nothing.
TEST_F(CourseFile, RefusedWithTheFileTheLineAndWhyAndNothingWritten)
{
    const double a = 47.5, b = -122.5, step = 0.0005;
    const std::string two = point("rtept", a, b) + point("rtept", a + step, b);
    const std::string two_wpt = point("wpt", a, b) + point("wpt", a + step, b);
    std::string many;
    for (int i = 0; i < 33; ++i) many += point("rtept", a + (i % 2) * step, b - i * step / 10);
    const std::string qgc = "QGC WPL 110\n" + qgc_row(0, 0, 16, a, b);
    struct Case {
        const char *why;
        const char *name;
        std::string text;
        std::vector<const char *> words;
    };
    const Case cases[] = {
        {"empty", "c.gpx", "", {"c.gpx is neither GPX nor a QGC WPL mission"}},
        {"some other text", "c.txt", "lat,lon\n47.5,-122.5\n", {"neither GPX nor a QGC WPL mission"}},
        {"XML cut short", "c.gpx", gpx("<rte>\n" + two).substr(0, 200), {"c.gpx line ", "malformed XML"}},
        {"tags that do not match", "c.gpx", gpx("<rte>\n" + two + "</rtx>\n"), {"c.gpx line 6: malformed XML: Start-end tags mismatch"}},
        {"XML of another kind", "c.kml", "<kml><Document/></kml>", {"XML but not GPX", "<kml>"}},
        {"a point without lon", "c.gpx", gpx("<rte>\n" + two + "<rtept lat=\"47.5\"/>\n</rte>\n"),
         {"c.gpx line 6: <rtept> without lon"}},
        {"a latitude that is no number", "c.gpx", gpx("<rte>\n<rtept lat=\"47,5\" lon=\"-122.5\"/>" + two + "</rte>"),
         {"line 4: lat \"47,5\" is not a number"}},
        {"a latitude of nan", "c.gpx", gpx("<rte>\n<rtept lat=\"nan\" lon=\"-122.5\"/>" + two + "</rte>"),
         {"lat \"nan\" is not a number"}},
        {"a latitude past the pole", "c.gpx", gpx(point("wpt", 95, b) + two_wpt), {"line 3: lat 95 is outside -90..90"}},
        // The firmware labels every position N and W.
        {"south of the equator", "c.gpx", gpx(point("wpt", -33.9, -70.6) + point("wpt", -33.9, -70.61)),
         {"line 3: 33.9 S, 70.6 W is south of the equator"}},
        {"east of Greenwich", "c.gpx", gpx(point("wpt", 51.5, 0.1) + point("wpt", 51.5, 0.11)),
         {"line 3: 51.5 N, 0.1 E is east of Greenwich"}},
        // Its table keeps minutes past one whole degree.
        {"across a degree of latitude", "c.gpx", gpx(point("wpt", 46.9999, b) + point("wpt", 47.0002, b)),
         {"line 4: waypoint 1", "across a whole degree of latitude", "one whole degree"}},
        {"across a degree of longitude", "c.gpx", gpx(point("wpt", a, -122.9999) + point("wpt", a, -123.0002)),
         {"line 4: waypoint 1", "across a whole degree of longitude"}},
        {"one waypoint", "c.gpx", gpx(point("wpt", a, b)), {"c.gpx has 1 waypoint; a course needs at least 2"}},
        {"no route and no waypoints", "c.gpx", gpx("<trk/>"), {"has 0 waypoints"}},
        {"an empty first route", "c.gpx", gpx("<rte/>" + point("wpt", a, b) + point("wpt", a + step, b)),
         {"has 0 waypoints"}},
        {"more than the table holds", "c.gpx", gpx("<rte>" + many + "</rte>"),
         {"has 33 waypoints; the firmware's table holds 32"}},
        {"a leg inside the arrival radius", "c.gpx", gpx(two_wpt + point("wpt", a + step + 0.0001, b)),
         {"line 5: the leg from waypoint 1 to 2 is 3600 position units", "shorter than the arrival radius of 8000"}},
        {"the same place twice", "c.gpx", gpx(two_wpt + point("wpt", a + step, b)), {"is 0 position units"}},
        {"another QGC WPL version", "m.txt", "QGC WPL 120\n" + qgc_row(0, 0, 16, a, b),
         {"m.txt line 1: \"QGC WPL 120\": of QGC WPL missions only version 110 is read"}},
        {"a row short of fields", "m.txt", qgc + "1\t0\t3\t16\t0\t0\t0\t0\t47.5\n",
         {"m.txt line 3: 9 fields where a mission row has 12"}},
        {"a latitude that is no number", "m.txt", qgc + "1\t0\t3\t16\t0\t0\t0\t0\tN47.5\t-122.5\t10\t1\n",
         {"line 3: latitude \"N47.5\" is not a number"}},
        {"a command that is no whole number", "m.txt", qgc + "1\t0\t3\t16.5\t0\t0\t0\t0\t47.5\t-122.5\t10\t1\n",
         {"line 3: command \"16.5\" is not a whole number"}},
        {"a parameter that is no number", "m.txt", qgc + "1\t0\t3\t16\t0\tx\t0\t0\t47.5\t-122.5\t10\t1\n",
         {"line 3: field 6 \"x\" is not a number"}},
        {"rows out of order", "m.txt", qgc + qgc_row(2, 3, 16, a + step, b), {"line 3: index 2 where 1 comes next"}},
        {"no home row", "m.txt", "QGC WPL 110\n" + qgc_row(1, 3, 16, a, b), {"line 2: index 1 where 0 comes next"}},
        {"a waypoint in a local frame", "m.txt", qgc + qgc_row(1, 1, 16, 10, 20),
         {"line 3: frame 1 gives no latitude and longitude"}},
        {"home alone", "m.txt", qgc + qgc_row(1, 3, 21, a, b), {"m.txt has 1 waypoint"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const fs::path f = write(c.name, c.text);
        std::string message;
        try {
            harness::read_course(f.string());
            ADD_FAILURE() << "read";
        } catch (const harness::CourseError &e) {
            message = e.what();
        }
        EXPECT_EQ(message.rfind(f.string(), 0), 0u) << message;
        for (const char *w : c.words) EXPECT_NE(message.find(w), std::string::npos) << w << "\n" << message;
        // The configure step's generator: the same words, no file.
        const fs::path table = dir / "course_table.h", record = dir / "course.txt";
        const NavsimResult r = run_command(std::string(COURSE_TABLE_TOOL) + " '" + f.string() + "' '" +
                                           table.string() + "' '" + record.string() + "'");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, message + "\n");
        EXPECT_FALSE(fs::exists(table) || fs::exists(record));
        fs::remove(f);
    }
    // Files that are no course file at all.
    for (const auto &[path, words] : {std::pair<fs::path, const char *>{dir / "missing.gpx", "cannot read"},
                                      std::pair<fs::path, const char *>{dir, "is a directory, not a course file"}}) {
        try {
            harness::read_course(path.string());
            ADD_FAILURE() << path;
        } catch (const harness::CourseError &e) {
            EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << e.what();
        }
    }
}

// The record an image carries reads back as the course it was made of.
TEST(CourseRecord, ReadsBackAsTheSameTable)
{
    const harness::Course &c = harness::default_course();
    const auto back = harness::parse_course_record(harness::course_record(c));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->same_table(c));
    EXPECT_EQ(back->source, c.source);
    for (const char *bad : {"", "vnx course 2\n", "vnx course 1\nsource x\ndegrees 45\n1 2\n3 4\n",
                            "vnx course 1\nsource x\ndegrees 45 75\n1 2\n"}) {
        EXPECT_FALSE(harness::parse_course_record(bad)) << bad;
    }
    harness::Course other = c;
    other.lon_deg = 76;
    EXPECT_FALSE(other.same_table(c)) << "another degree is another course";
    other = c;
    other.waypoints.back().lat_value += 60;
    EXPECT_FALSE(other.same_table(c));
    other = c;
    other.source = "elsewhere.gpx";
    EXPECT_TRUE(other.same_table(c)) << "where it came from does not count";
}

// The checked-in default is the generator's text for the built-in course.
TEST(CourseTable, TheDefaultHeaderIsTheGeneratorsText)
{
    EXPECT_EQ(slurp(DEFAULT_COURSE_TABLE), harness::course_table_text(harness::default_course()));
    const harness::Course &c = harness::default_course();
    EXPECT_EQ(c.source, "built-in");
    EXPECT_EQ(c.lat_deg, 45);
    EXPECT_EQ(c.lon_deg, 75);
    EXPECT_EQ(c.last(), 10);
    EXPECT_TRUE(c.loops());
}

struct Example {
    const char *name, *file;
    int lat_deg, lon_deg, last;
};
const Example kExamples[] = {
    {"park_loop", "examples/courses/park_loop.gpx", 47, 122, 7},
    {"harbour", "examples/courses/harbour.waypoints", 49, 123, 5},
};

std::string source_path(const char *file) { return std::string(VNX_SOURCE_DIR) + "/" + file; }

// Every example and what both builds made of it at configure time: the
// table the variant firmware includes and the record its image carries
// are the reader's for the file; an image without a record is the default
// table, and raw and HEX files cannot tell.
TEST(CourseExamples, GeneratedTablesAndImagesHoldTheReadersCourse)
{
    std::size_t files = 0;
    for (const auto &e : fs::directory_iterator(source_path("examples/courses"))) files += e.is_regular_file();
    EXPECT_EQ(files, std::size(kExamples)) << "every example has a firmware built and a run below";
    for (const Example &x : kExamples) {
        SCOPED_TRACE(x.name);
        const harness::Course c = harness::read_course(source_path(x.file));
        EXPECT_EQ(c.lat_deg, x.lat_deg);
        EXPECT_EQ(c.lon_deg, x.lon_deg);
        EXPECT_EQ(c.last(), x.last);
        EXPECT_GE(c.waypoints.size(), 5u);
        EXPECT_FALSE(c.same_table(harness::default_course()));
        harness::Course named = c;
        named.source = x.file;  // as the configure step names it
        const std::string host = std::string(VNX_BUILD_DIR) + "/courses/" + x.name;
        EXPECT_EQ(slurp(host + "/course_table.h"), harness::course_table_text(named));
        EXPECT_EQ(slurp(host + "/course.txt"), harness::course_record(named));
        const std::string image = std::string(VNX_IMAGE_DIR) + "/courses/" + x.name + "/firmware";
        const auto told = harness::image_course(image + ".elf");
        ASSERT_TRUE(told) << image << ".elf";
        EXPECT_TRUE(told->same_table(c));
        EXPECT_EQ(told->source, x.file);
        EXPECT_FALSE(harness::image_course(image + ".bin"));
        EXPECT_FALSE(harness::image_course(image + ".hex"));
    }
    EXPECT_TRUE(harness::image_course(std::string(VNX_IMAGE_DIR) + "/firmware.elf")) << "an ELF always tells";
    EXPECT_FALSE(harness::image_course("/nonexistent/firmware.elf")) << "the run tells of a missing image";
}

}  // namespace
