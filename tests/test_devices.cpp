// Devices on the board pins: serial transmitter and receiver, the noisy
// line between a transmitter and its pin, pulse sources, and the logic
// trace, which a foreign decoder reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "chip/chip.h"
#include "devices/gps_receiver.h"
#include "parts/pulse.h"
#include "devices/sensors.h"
#include "devices/steering.h"
#include "parts/noisy_line.h"
#include "parts/serial_rx.h"
#include "parts/serial_tx.h"
#include "trace/message_summary.h"
#include "trace/vcd.h"
#include "sigrok.h"

namespace {

using sim::Picos;
using sim::SerialReceiver;
using sim::SerialTransmitter;

constexpr Picos kSecond = sim::kPicosPerSecond;

// The rate-error convention, stated independently of the transmitter.
double bit_picos(double baud, double error_pct) { return 1e12 / (baud * (1 + error_pct / 100)); }

Picos at_bits(Picos start, double bits, double bit_ps) { return start + static_cast<Picos>(std::llround(bits * bit_ps)); }

struct Edge {
    Picos t;
    bool level;
};

// ---- Transmitter ------------------------------------------------------------

TEST(DeviceSerialTx, FramesAreTheLevelSequenceOfTheirBits)
{
    struct Case {
        const char *why;
        SerialTransmitter::Config config;
        std::vector<std::uint8_t> bytes;
        std::vector<std::pair<double, bool>> edges;  // in bit times from the first start
    };
    const std::vector<std::pair<double, bool>> k35 = {{0, 0}, {1, 1}, {2, 0}, {3, 1}, {4, 0}, {5, 1}, {7, 0}, {9, 1}};
    std::vector<std::pair<double, bool>> k35_inverted;
    for (auto [b, v] : k35) k35_inverted.emplace_back(b, !v);
    const std::vector<Case> cases = {
        {"start low, LSB first, stop high", {.baud = 9600}, {0x35}, k35},
        {"inverted: idle low, start high", {.baud = 9600, .inverted = true}, {0x35}, k35_inverted},
        {"two stop bits: the next start comes at bit 11",
         {.baud = 9600, .stop_bits = 2},
         {0x80, 0x01},
         {{0, 0}, {8, 1}, {11, 0}, {12, 1}, {13, 0}, {20, 1}}},
        {"a fractional gap idles between frames", {.baud = 9600, .gap_bits = 1.5}, {0xFF, 0x00},
         {{0, 0}, {1, 1}, {11.5, 0}, {20.5, 1}}},
        {"a fast transmitter has short bits", {.baud = 9600, .rate_error_pct = 2.0}, {0x35}, k35},
        {"a slow transmitter has long bits", {.baud = 4800, .rate_error_pct = -3.0}, {0x35}, k35},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        SerialTransmitter tx(c.config);
        std::vector<Edge> heard;
        tx.on_edge([&](Picos t, bool v) { heard.push_back({t, v}); });
        const Picos start = sim::ms(1);
        tx.send(c.bytes, start);

        const double bit = bit_picos(c.config.baud, c.config.rate_error_pct);
        ASSERT_EQ(heard.size(), c.edges.size());
        for (std::size_t i = 0; i < heard.size(); ++i) {
            const Picos want = at_bits(start, c.edges[i].first, bit);
            EXPECT_LE(std::max(heard[i].t, want) - std::min(heard[i].t, want), 1u) << "edge " << i;
            EXPECT_EQ(heard[i].level, c.edges[i].second) << "edge " << i;
            // The announced edges are the ones the pin shows.
            EXPECT_NE(tx.level(heard[i].t - 1), heard[i].level) << "edge " << i;
            EXPECT_EQ(tx.level(heard[i].t), heard[i].level) << "edge " << i;
        }
        const double frame_bits = 9 + c.config.stop_bits;
        const double last_start = (c.bytes.size() - 1) * (frame_bits + c.config.gap_bits);
        EXPECT_NEAR(static_cast<double>(tx.idle_at()), static_cast<double>(at_bits(start, last_start + frame_bits, bit)), 1);
        EXPECT_EQ(tx.level(tx.idle_at()), !c.config.inverted);
        EXPECT_EQ(tx.level(tx.idle_at() + sim::ms(100)), !c.config.inverted);
        ASSERT_EQ(tx.sent().size(), c.bytes.size());
        EXPECT_EQ(tx.sent()[0].start, start);
    }
}

TEST(DeviceSerialTx, LevelAtRisingTimesIsWhatTheAnnouncedEdgesSay)
{
    // However the reads fall (many per bit, one per several frames, at each
    // picosecond about every edge) and whenever frames are queued between
    // them, the line reads as the edges it announced draw it.
    struct Case {
        const char *why;
        std::function<Picos(std::mt19937_64 &, double bit)> step;  // to the next read; none: about the edges
    };
    const std::vector<Case> cases = {
        {"a few reads per bit", [](std::mt19937_64 &g, double bit) { return Picos(1 + g() % Picos(bit / 3)); }},
        {"a read every few bits or frames",
         [](std::mt19937_64 &g, double bit) { return Picos(1 + g() % Picos(bit * (g() % 2 ? 3 : 30))); }},
        {"every picosecond from two before each edge to two after", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        SerialTransmitter tx({.baud = 4800, .rate_error_pct = 1.3, .stop_bits = 2, .gap_bits = 0.5});
        std::vector<Edge> edges;
        tx.on_edge([&](Picos t, bool v) { edges.push_back({t, v}); });
        auto drawn = [&](Picos t) {
            auto after = std::upper_bound(edges.begin(), edges.end(), t, [](Picos x, const Edge &e) { return x < e.t; });
            return after == edges.begin() ? tx.idle_level() : std::prev(after)->level;
        };
        std::mt19937_64 g(7);
        const double bit = tx.bit_picos();
        Picos t = 0;
        std::size_t seen = 0;  // edges read about
        for (int burst = 0; burst < 40; ++burst) {
            // Queued while the line idles or while it still carries the last burst.
            std::vector<std::uint8_t> bytes(1 + g() % 6);
            for (auto &b : bytes) b = static_cast<std::uint8_t>(g());
            tx.send(bytes, t + Picos(bit) * (g() % 4));
            if (!c.step) {
                for (; seen < edges.size(); ++seen) {
                    for (Picos r = std::max(t, edges[seen].t - 2); r <= edges[seen].t + 2; t = r++) {
                        ASSERT_EQ(tx.level(r), drawn(r)) << "at " << r;
                    }
                }
                continue;
            }
            const Picos until = tx.idle_at() + Picos(bit) * (g() % 3);
            for (; t < until; t += c.step(g, bit)) ASSERT_EQ(tx.level(t), drawn(t)) << "at " << t;
        }
        EXPECT_GT(edges.size(), 400u);
    }
}

TEST(DeviceSerialTx, QueuesAfterWhatIsQueuedOrAtTheGivenTimeIfLater)
{
    SerialTransmitter tx({.baud = 10'000});  // 100 us bits
    const std::uint8_t byte = 0x41;
    tx.send(byte, sim::us(50));
    tx.send(byte, 0);                 // asked too early: waits for the first frame
    tx.send(byte, sim::us(5000));     // later than the line is busy: idles until then
    ASSERT_EQ(tx.sent().size(), 3u);
    EXPECT_EQ(tx.sent()[1].start, sim::us(1050));
    EXPECT_EQ(tx.sent()[2].start, sim::us(5000));
    EXPECT_EQ(tx.idle_at(), sim::us(6000));
}

TEST(DeviceSerialTx, AnHourOfBackToBackFramesStaysOnTime)
{
    // Rounding each frame to a picosecond would drift; edges are reckoned
    // from the start of the run instead.
    const SerialTransmitter::Config config{.baud = 4800, .rate_error_pct = 1.3, .keep_record = false};
    SerialTransmitter tx(config);
    SerialReceiver rx({.baud = 4800 * 1.013});
    tx.on_edge([&](Picos t, bool v) { rx.edge(t, v); });
    std::vector<std::uint8_t> second(480);
    std::uint64_t frames = 0, wrong = 0;
    Picos last_start = 0;
    for (int s = 0; s < 3600; ++s) {
        for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<std::uint8_t>(frames + i);
        tx.send(second, 0);
        (void)tx.level(tx.idle_at() - 1);
        rx.flush(tx.idle_at());
        for (const auto &f : rx.take_frames()) {
            wrong += f.value != static_cast<std::uint8_t>(frames) || f.framing_error;
            last_start = f.start;
            ++frames;
        }
    }
    EXPECT_EQ(frames, 3600u * 480u);
    EXPECT_EQ(wrong, 0u);
    EXPECT_TRUE(tx.sent().empty());
    const double bit = bit_picos(config.baud, config.rate_error_pct);
    EXPECT_NEAR(static_cast<double>(last_start), (frames - 1) * 10 * bit, 1);
}

// ---- Receiver ---------------------------------------------------------------

TEST(DeviceSerial, RoundTripOfRandomStreamsWithRateErrors)
{
    struct Case {
        double error_pct;
        unsigned stop_bits;
        bool inverted;
    };
    const std::vector<Case> cases = {
        {-3.5, 1, false}, {-2.0, 2, false}, {0, 1, true}, {+2.0, 2, true}, {+3.5, 1, false}, {+4.0, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.error_pct << " % 8N" << c.stop_bits << (c.inverted ? " inverted" : ""));
        SerialTransmitter tx({.baud = 9600, .rate_error_pct = c.error_pct, .inverted = c.inverted, .stop_bits = c.stop_bits});
        SerialReceiver rx({.baud = 9600, .stop_bits = c.stop_bits, .inverted = c.inverted});
        tx.on_edge([&](Picos t, bool v) { rx.edge(t, v); });

        std::mt19937 rng(1234);
        std::uniform_int_distribution<int> byte(0, 255), burst(1, 64), pause_us(0, 3000);
        std::vector<std::uint8_t> chunk;
        while (tx.sent().size() < 20'000) {
            chunk.resize(static_cast<std::size_t>(burst(rng)));
            for (auto &b : chunk) b = static_cast<std::uint8_t>(byte(rng));
            // Some bursts follow back to back, others after an idle line.
            tx.send(chunk, tx.idle_at() + sim::us(pause_us(rng) < 1500 ? 0 : pause_us(rng)));
        }
        rx.flush(tx.idle_at());

        const auto &sent = tx.sent();
        const auto &got = rx.frames();
        ASSERT_EQ(got.size(), sent.size());
        std::size_t bad = 0;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            if (got[i] != SerialReceiver::Frame{sent[i].start, sent[i].value, false}) {
                if (++bad <= 3) ADD_FAILURE() << "frame " << i << ": sent " << int(sent[i].value) << ", got " << int(got[i].value);
            }
        }
        EXPECT_EQ(bad, 0u);
    }
}

// A line drawn as (level, duration in bit times) from an idle start, decoded at 1000 baud.
struct Stretch {
    bool level;
    double bits;
};

std::vector<SerialReceiver::Frame> decode(const SerialReceiver::Config &config, const std::vector<Stretch> &line)
{
    SerialReceiver rx(config);
    const double bit = 1e12 / config.baud;
    double t = 1e9;  // 1 ms of idle line first
    bool level = !config.inverted;
    for (const Stretch &s : line) {
        if (s.level != level) rx.edge(static_cast<Picos>(std::llround(t)), s.level);
        level = s.level;
        t += s.bits * bit;
    }
    rx.flush(static_cast<Picos>(t + 40 * bit));
    return rx.frames();
}

// The 8N1 frame of a byte, at true polarity, followed by `idle` bits.
std::vector<Stretch> frame(std::uint8_t v, double idle = 1, unsigned stops = 1)
{
    std::vector<Stretch> s = {{false, 1}};
    for (int i = 0; i < 8; ++i) s.push_back({static_cast<bool>((v >> i) & 1), 1});
    s.push_back({true, static_cast<double>(stops)});
    if (idle > 0) s.push_back({true, idle});
    return s;
}

std::vector<Stretch> join(std::initializer_list<std::vector<Stretch>> parts)
{
    std::vector<Stretch> all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(DeviceSerialRx, FramingErrorsGlitchesAndIdleLines)
{
    using F = SerialReceiver::Frame;
    const Picos t0 = sim::ms(1), bit = sim::ms(1);
    auto with_bad_stop = [](std::uint8_t v, unsigned stops, unsigned bad) {
        auto s = frame(v, 0, stops);
        s.pop_back();
        for (unsigned k = 0; k < stops; ++k) s.push_back({k != bad, 1});
        s.push_back({true, 5});
        return s;
    };
    auto glitch = [](double width) { return std::vector<Stretch>{{false, width}, {true, 2}}; };
    auto inverted = [](std::vector<Stretch> s) {
        for (auto &x : s) x.level = !x.level;
        return s;
    };
    struct Case {
        const char *why;
        SerialReceiver::Config config;
        std::vector<Stretch> line;
        std::vector<F> want;
    };
    const std::vector<Case> cases = {
        {"an idle line gives nothing", {.baud = 1000}, {{true, 500}}, {}},
        {"a low stop bit is a framing error, and the next frame still decodes", {.baud = 1000},
         join({with_bad_stop(0x35, 1, 0), frame(0xA7)}), {{t0, 0x35, true}, {t0 + 15 * bit, 0xA7, false}}},
        {"with two stop bits, the second is checked too", {.baud = 1000, .stop_bits = 2},
         join({with_bad_stop(0x35, 2, 1), frame(0x35, 1, 2)}), {{t0, 0x35, true}, {t0 + 16 * bit, 0x35, false}}},
        {"glitches shorter than half a bit are no start bits and cost no sync", {.baud = 1000},
         join({glitch(0.3), frame(0x00, 0), glitch(0.45), glitch(0.1), frame(0xFF)}),
         {{t0 + 2300 * bit / 1000, 0x00, false}, {t0 + 16850 * bit / 1000, 0xFF, false}}},
        {"a break gives one frame of zeros, then nothing until the line idles and starts again", {.baud = 1000},
         join({{{false, 40}, {true, 3}}, frame(0x5A)}), {{t0, 0x00, true}, {t0 + 43 * bit, 0x5A, false}}},
        {"inverted polarity", {.baud = 1000, .inverted = true}, inverted(join({frame(0xC3), frame(0x3C)})),
         {{t0, 0xC3, false}, {t0 + 11 * bit, 0x3C, false}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const auto got = decode(c.config, c.line);
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].start, c.want[i].start) << "frame " << i;
            EXPECT_EQ(got[i].value, c.want[i].value) << "frame " << i;
            EXPECT_EQ(got[i].framing_error, c.want[i].framing_error) << "frame " << i;
        }
    }
}

TEST(DeviceSerialRx, AFrameEndsAtTheMiddleOfItsLastStopBit)
{
    SerialReceiver rx({.baud = 1000, .stop_bits = 2});
    rx.edge(sim::ms(10), false);
    rx.edge(sim::ms(11), true);  // 0xFF
    rx.flush(sim::ms(20) + sim::us(500));  // a change now would still count
    EXPECT_TRUE(rx.frames().empty());
    EXPECT_TRUE(rx.busy());
    rx.flush(sim::ms(20) + sim::us(500) + 1);
    ASSERT_EQ(rx.frames().size(), 1u);
    EXPECT_EQ(rx.frames()[0].value, 0xFF);
    EXPECT_THROW(rx.edge(sim::ms(20), false), std::logic_error);
}

TEST(DeviceSerialRx, DecodesWhatTheChipDrivesOnAPin)
{
    constexpr std::uint32_t IOSET = 0xE0028004, IODIR = 0xE0028008, IOCLR = 0xE002800C;
    constexpr unsigned kBit = 21;
    sim::Chip chip;
    SerialReceiver rx({.baud = 9600});
    rx.listen(chip.gpio, kBit);
    chip.write32(IOSET, 1u << kBit);
    chip.write32(IODIR, 1u << kBit);
    // Bit-bang 0x4B at 9600 baud from the clock, as firmware would.
    const Picos start = chip.clock.now() + sim::ms(1);
    const double bit = 1e12 / 9600;
    const unsigned frame_bits = 0x4Bu << 1 | 1u << 9;
    for (unsigned k = 0; k < 10; ++k) {
        chip.clock.advance_to(at_bits(start, k, bit));
        chip.write32((frame_bits >> k) & 1 ? IOSET : IOCLR, 1u << kBit);
    }
    chip.clock.advance_to(at_bits(start, 11, bit));
    rx.flush(chip.clock.now());
    ASSERT_EQ(rx.frames().size(), 1u);
    EXPECT_EQ(rx.frames()[0].value, 0x4B);
    EXPECT_FALSE(rx.frames()[0].framing_error);
}

// ---- Steering controller --------------------------------------------------------

// A burst as the controller reads it off the pins the chip drives: a frame
// with a broken stop bit counts as an error whatever its data bits say,
// and the value is given only when every frame is whole and the same.
TEST(DeviceSteering, BurstsCountBrokenAndDifferingFramesAgainstTheCommonByte)
{
    constexpr std::uint32_t IOSET = 0xE0028004, IODIR = 0xE0028008, IOCLR = 0xE002800C;
    constexpr unsigned kData = 7, kDir = 9;
    struct Frame {
        std::uint8_t value;
        bool broken_stop = false;  // the second stop bit low
    };
    auto frames = [](int n, std::uint8_t v, std::vector<std::pair<int, Frame>> odd = {}) {
        std::vector<Frame> f(n, Frame{v});
        for (auto [at, x] : odd) f[at] = x;
        return f;
    };
    struct Case {
        const char *why;
        std::vector<Frame> frames;
        bool direction;
        int value, errors, common;
        int flip_at = -1;  // the frame before which the direction line changes
    };
    const Case cases[] = {
        {"fifty whole frames of one byte", frames(50, 30), true, 30, 0, 30},
        {"three frames with a broken stop bit are errors, though their data bits agree",
         frames(50, 30, {{0, {30, true}}, {17, {30, true}}, {49, {30, true}}}), false, -1, 3, 30},
        {"two stray bytes", frames(50, 55, {{3, {54}}, {40, {0}}}), true, -1, 2, 55},
        {"a stray byte with a broken stop bit is one error", frames(50, 12, {{5, {13, true}}}), false, -1, 1, 12},
        {"every stop bit broken: no byte is common", frames(50, 30, [] {
             std::vector<std::pair<int, Frame>> v;
             for (int i = 0; i < 50; ++i) v.push_back({i, {30, true}});
             return v;
         }()), true, -1, 50, 0},
        {"the direction is the level at the first start bit, not a later one", frames(50, 20), true, 20, 0, 20, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        sim::Chip chip;
        sim::SteeringController steering(chip, kData, kDir);
        std::vector<sim::SteeringController::Burst> got;
        steering.on_burst([&](const sim::SteeringController::Burst &b) { got.push_back(b); });
        chip.write32(IOSET, 1u << kData);
        chip.write32(c.direction ? IOSET : IOCLR, 1u << kDir);
        chip.write32(IODIR, 1u << kData | 1u << kDir);
        const double bit = 1e12 / 9600;
        const Picos start = chip.clock.now() + sim::ms(1);
        double at = 0;  // in bits from start
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            const Frame &f = c.frames[i];
            if (static_cast<int>(i) == c.flip_at) {
                chip.clock.advance_to(at_bits(start, at - 0.5, bit));
                chip.write32(c.direction ? IOCLR : IOSET, 1u << kDir);
            }
            // Start bit, eight data bits, two stop bits, two bits of idle.
            std::vector<bool> levels{false};
            for (int k = 0; k < 8; ++k) levels.push_back((f.value >> k) & 1);
            levels.push_back(true);
            levels.push_back(!f.broken_stop);
            levels.push_back(true);
            for (bool level : levels) {
                chip.clock.advance_to(at_bits(start, at, bit));
                chip.write32(level ? IOSET : IOCLR, 1u << kData);
                at += 1;
            }
            at += 1;
        }
        chip.clock.advance_to(at_bits(start, at, bit) + sim::SteeringController::kBurstGap + 1);
        steering.flush(chip.clock.now());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].start, start);
        EXPECT_EQ(got[0].direction, c.direction);
        EXPECT_EQ(got[0].frames, 50);
        EXPECT_EQ(got[0].value, c.value);
        EXPECT_EQ(got[0].errors, c.errors);
        EXPECT_EQ(got[0].common, c.common);
    }
}

// ---- Noisy line ---------------------------------------------------------------

// Three lines of text, handed over six times a second apart.
const std::string kLines = "$GPGGA,120115.00,4501.9590,N,07505.1160,W,1,08,0.9,102.0,M,-34.0,M,,*5E\r\n"
                           "$GPGSA,A,3,02,05,12,15,19,24,25,29,,,,,1.6,0.9,1.3*3A\r\n"
                           "$GPRMC,120115.00,A,4501.9590,N,07505.1160,W,2.9,270.0,201226,,,A*6B\r\n";
constexpr int kHandovers = 6;
Picos handover_at(int k) { return sim::ms(100) + k * kSecond; }

struct NoisyRun {
    std::vector<sim::NoisyLine::Pass> passes;
    std::vector<Picos> free_at;                // as carry() gave it
    std::vector<SerialReceiver::Frame> frames; // decoded from the pin
};

NoisyRun carry_through(const sim::NoisyLine::Config &config)
{
    SerialTransmitter tx({.baud = 4800});
    SerialReceiver rx({.baud = 4800});
    tx.on_edge([&](Picos t, bool v) { rx.edge(t, v); });
    sim::NoisyLine line(config, tx);
    NoisyRun run;
    line.on_pass([&](const sim::NoisyLine::Pass &p) { run.passes.push_back(p); });
    for (int k = 0; k < kHandovers; ++k) run.free_at.push_back(line.carry(kLines, handover_at(k)));
    rx.flush(std::max(tx.idle_at(), handover_at(kHandovers)));
    run.frames = rx.frames();
    return run;
}

// Each fault alone: what the pin carries is what the line says it put out,
// the device's bytes stay in order around the one burst of junk, flipped
// bits are the only difference to what it would have carried, and nothing
// goes out while it is quiet.
TEST(PartNoisyLine, EachFaultAloneOnAKnownStream)
{
    const std::size_t n = kLines.size();
    const double frame_ps = 10 * bit_picos(4800, 0);
    struct Case {
        const char *fault;
        sim::NoisyLine::Config config;
        std::vector<std::size_t> sent_kept;  // of the device's bytes, per handover
        bool flips, junk;
        Picos quiet_from = 0, quiet_to = 0;
    };
    const Case cases[] = {
        {"none", {}, {n, n, n, n, n, n}, false, false},
        {"bit errors", {.bit_error_rate = 0.01, .seed = 7}, {n, n, n, n, n, n}, true, false},
        {"garbage", {.garbage = true, .seed = 3}, {n, n, n, n, n, n}, false, true},
        // Cut in the middle of the handover of 1.1 s (101 frames begin
        // before 1.31 s), the one of 2.1 s lost from its first byte.
        {"dropout", {.dropouts = {{sim::ms(1310), sim::ms(1500)}}}, {n, 101, 0, n, n, n}, false, false,
         sim::ms(1310), sim::ms(2810)},
        {"silent", {.silent = true}, {0, 0, 0, 0, 0, 0}, false, false, 0, sim::kNever},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        const NoisyRun run = carry_through(c.config);
        ASSERT_EQ(run.passes.size(), std::size_t{kHandovers});
        std::string on_line;
        std::uint64_t flipped = 0, junk = 0;
        for (int k = 0; k < kHandovers; ++k) {
            const auto &p = run.passes[static_cast<std::size_t>(k)];
            EXPECT_EQ(p.at, handover_at(k));
            EXPECT_EQ(p.sent, kLines);
            ASSERT_EQ(p.line.size(), p.kept);
            const std::string made = p.unflipped();
            ASSERT_EQ(made.size(), p.line.size());
            std::string device;
            std::uint64_t differing = 0;
            for (std::size_t i = 0; i < made.size(); ++i) {
                if (!p.junk_byte(i)) device.push_back(made[i]);
                differing += std::popcount(static_cast<unsigned>(static_cast<unsigned char>(made[i] ^ p.line[i])));
            }
            EXPECT_EQ(device, kLines.substr(0, c.sent_kept[static_cast<std::size_t>(k)])) << k;
            EXPECT_EQ(differing, p.bits_flipped) << k;
            if (!p.junk.empty()) {
                EXPECT_EQ(kLines[p.junk_at - 1], '\n') << "junk goes in after a line";
            }
            // Lost bytes take their time all the same.
            const double whole = static_cast<double>(n + p.junk.size());
            EXPECT_NEAR(static_cast<double>(run.free_at[static_cast<std::size_t>(k)]),
                        static_cast<double>(handover_at(k)) + whole * frame_ps, 2) << k;
            on_line += p.line;
            flipped += p.bits_flipped;
            junk += p.junk.size();
        }
        EXPECT_EQ(flipped > 0, c.flips);
        EXPECT_EQ(junk > 0, c.junk);
        ASSERT_EQ(run.frames.size(), on_line.size());
        for (std::size_t i = 0; i < on_line.size(); ++i) {
            const auto &f = run.frames[i];
            EXPECT_EQ(f.value, static_cast<std::uint8_t>(on_line[i])) << i;
            EXPECT_FALSE(f.framing_error) << i;
            EXPECT_FALSE(f.start >= c.quiet_from && f.start < c.quiet_to) << "a frame while quiet, " << i;
        }
        // Seeded: the same line again.
        const NoisyRun again = carry_through(c.config);
        for (std::size_t k = 0; k < again.passes.size(); ++k) EXPECT_EQ(again.passes[k].line, run.passes[k].line);
    }
}

// ---- Pulse sources ----------------------------------------------------------

// Counts changes in (from, to] by walking next_edge(), checking that each
// one is a change of level.
template <class Wave> std::uint64_t count_edges(const Wave &w, Picos from, Picos to)
{
    std::uint64_t n = 0;
    for (auto e = w.next_edge(from); e && *e <= to; e = w.next_edge(*e)) {
        EXPECT_NE(w.level(*e - 1), w.level(*e)) << "at " << *e;
        ++n;
    }
    return n;
}

// A heading change takes effect with the first period that begins at or
// after it: one at a period's rise, as every epoch's is, shows in that very
// pulse, not 50 ms later; one a moment after the rise waits for the next.
TEST(DeviceCompass, AHeadingChangeShowsFromThePeriodItStarts)
{
    const Picos p = sim::Compass::kPeriod;
    struct Case {
        const char *why;
        Picos change;
        std::uint64_t first_period;  // the first pulse with the new width
    };
    const Case cases[] = {
        {"at a rise", 20 * p, 20},
        {"a picosecond after a rise", 20 * p + 1, 21},
        {"a picosecond before a rise", 21 * p - 1, 21},
        {"at time 0", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        sim::Compass compass(90.0);
        // Read by a poll before the change, in the period it is given from,
        // and again after it.
        const Picos poll = c.change + p / 2;
        const std::uint64_t polled = poll / p;
        (void)compass.level(poll);
        compass.set_heading(271.0, c.change);
        EXPECT_EQ(compass.level(poll), poll - polled * p < sim::Compass::width_for(polled >= c.first_period ? 271 : 90));
        std::vector<std::pair<Picos, bool>> edges;
        compass.edges(0, 23 * p, [&](Picos t, bool level) { edges.emplace_back(t, level); });
        for (std::uint64_t k = 1; k <= 22; ++k) {
            const Picos width = sim::Compass::width_for(k >= c.first_period ? 271 : 90);
            const Picos rise = k * p;
            EXPECT_TRUE(std::count(edges.begin(), edges.end(), std::pair{rise, true})) << "period " << k;
            EXPECT_TRUE(std::count(edges.begin(), edges.end(), std::pair{rise + width, false})) << "period " << k;
            // The line as a poll sees it.
            EXPECT_TRUE(compass.level(rise + width - 1)) << "period " << k;
            EXPECT_FALSE(compass.level(rise + width)) << "period " << k;
            EXPECT_EQ(compass.next_change(rise), rise + width) << "period " << k;
        }
    }
}

TEST(DevicePulse, LevelsAndEdgeCounts)
{
    struct Case {
        const char *why;
        sim::PulseSource::Config config;
        std::vector<std::pair<Picos, bool>> levels;
        std::uint64_t edges_in_a_second;
    };
    const Picos ms = sim::ms(1);
    const std::vector<Case> cases = {
        {"1 ms pulses every 10 ms", {.period = 10 * ms, .high = ms},
         {{0, true}, {ms - 1, true}, {ms, false}, {10 * ms - 1, false}, {10 * ms, true}}, 200},
        {"phase puts the rise later, and counts modulo the period", {.period = 10 * ms, .high = ms, .phase = 23 * ms},
         {{0, false}, {3 * ms - 1, false}, {3 * ms, true}, {4 * ms, false}, {13 * ms, true}}, 200},
        {"no high time: never pulses", {.period = 10 * ms, .high = 0}, {{0, false}, {kSecond, false}}, 0},
        {"no period and no high time", {.period = 0, .high = 0}, {{0, false}, {kSecond, false}}, 0},
        {"high for the whole period: always high", {.period = 10 * ms, .high = 10 * ms}, {{0, true}, {kSecond, true}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const sim::PulseSource p(c.config);
        for (auto [t, v] : c.levels) EXPECT_EQ(p.level(t), v) << "at " << t;
        EXPECT_EQ(count_edges(p, 0, kSecond), c.edges_in_a_second);
    }
    EXPECT_THROW(sim::PulseSource({.period = 0, .high = 1}), std::invalid_argument);
}

TEST(DevicePulse, SquareWaveEdgesStayExactForHours)
{
    struct Case {
        double hz;
        std::uint64_t edges_in_a_second;
    };
    for (Case c : {Case{100, 200}, Case{3, 6}, Case{1.5, 3}, Case{0, 0}}) {
        SCOPED_TRACE(c.hz);
        const sim::SquareWave w(c.hz);
        EXPECT_FALSE(w.level(0));
        EXPECT_EQ(count_edges(w, 0, kSecond), c.edges_in_a_second);
        // Ten hours on, the edges still fall on whole seconds.
        const Picos later = 36'000 * kSecond;
        if (c.hz > 0) {
            EXPECT_EQ(w.next_edge(later - 1), later);
            EXPECT_EQ(count_edges(w, later, later + kSecond), c.edges_in_a_second);
        } else {
            EXPECT_EQ(w.next_edge(later), std::nullopt);
        }
    }
    // At 3 Hz a half period is no whole number of picoseconds.
    const sim::SquareWave w(3);
    EXPECT_EQ(w.next_edge(0), 166'666'666'667u);
    EXPECT_TRUE(w.level(166'666'666'667u));
    EXPECT_FALSE(w.level(166'666'666'666u));
}

TEST(DevicePulse, AnEncoderAnswersAsOneAskedAfreshWouldHowEverItWasAskedBefore)
{
    // Polling asks in time order, often within one glitch slot or over the
    // same look-ahead, and a trace may ask about the past; what the encoder
    // keeps from earlier answers must not show in later ones.
    const sim::Encoder::Glitches glitches[] = {
        {.per_second = 20, .min_width = sim::us(0.02), .max_width = sim::us(0.2), .seed = 3},
        {.per_second = 1000, .min_width = sim::us(0.02), .max_width = sim::us(0.2), .seed = 7},
    };
    for (const auto &g : glitches) {
        SCOPED_TRACE(g.per_second);
        sim::Encoder asked(37.3);
        asked.set_glitches(g);
        std::mt19937_64 rng(11);
        Picos t = 0;
        for (int i = 0; i < 20'000; ++i) {
            const Picos back = rng() % 8 == 0 ? std::min<Picos>(t, rng() % sim::ms(50)) : 0;
            t += (rng() % 4 == 0 ? rng() % sim::ms(30) : rng() % sim::us(300)) - back;
            sim::Encoder fresh(37.3);
            fresh.set_glitches(g);
            ASSERT_EQ(asked.level(t), fresh.level(t)) << "at " << t;
            ASSERT_EQ(asked.next_change(t), fresh.next_change(t)) << "at " << t;
        }
    }
}

TEST(DevicePulse, SourcesDriveAnInputPin)
{
    sim::Chip chip;
    chip.gpio.attach(4, sim::PulseSource({.period = sim::ms(10), .high = sim::ms(2)}).source());
    chip.gpio.attach(5, sim::SquareWave(100).source());  // the sources hold copies
    EXPECT_EQ(chip.gpio.levels(sim::ms(1)) & 0x30, 0x10u);
    EXPECT_EQ(chip.gpio.levels(sim::ms(7)) & 0x30, 0x20u);
}

// ---- Logic trace ------------------------------------------------------------

class DeviceVcd : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path() /
               ("vnx_devices_" + std::to_string(::getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override
    {
        if (!HasFailure()) std::filesystem::remove_all(dir_);
    }
    std::filesystem::path file(const char *name) const { return dir_ / name; }
    static std::string read(const std::filesystem::path &p)
    {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::filesystem::path dir_;
};

TEST_F(DeviceVcd, WritesChangesSortedOnceEachAfterTheInitialValues)
{
    const auto path = file("t.vcd");
    {
        sim::LogicTrace trace(path);
        const auto a = trace.add_signal("gps_rx", true);
        const auto b = trace.add_signal("steer_dir", false);
        trace.change(a, 5'000, false);
        trace.change(b, 300, true);      // within the unit of the initial values: at the next
        trace.change(a, 2'000, false);
        trace.change(b, 2'500, true);    // no change: dropped
        trace.change(a, 2'000'700, true);
        trace.change(a, 2'000'100, false);  // same nanosecond but earlier: the later change wins
        trace.flush_until(3'000);
        EXPECT_THROW(trace.change(a, 2'999, true), std::logic_error);
        trace.change(b, 9'000, false);
        trace.change(a, 3'000, true);
        trace.flush_until(20'000'000);
    }
    EXPECT_EQ(read(path),
              "$version vnx simulated board $end\n"
              "$timescale 1 ns $end\n"
              "$scope module board $end\n"
              "$var wire 1 ! gps_rx $end\n"
              "$var wire 1 \" steer_dir $end\n"
              "$upscope $end\n"
              "$enddefinitions $end\n"
              "#0\n"
              "$dumpvars\n"
              "1!\n"
              "0\"\n"
              "$end\n"
              "#1\n"
              "1\"\n"
              "#2\n"
              "0!\n"
              "#3\n"
              "1!\n"
              "#5\n"
              "0!\n"
              "#9\n"
              "0\"\n"
              "#2000\n"
              "1!\n"
              "#20000\n");
}

// A decoder must see every edge, however close: the trace may move an edge
// to the next unit, never drop it. Changes at ps times into a 1 ns trace
// of two signals that start low; a change at kFlush flushes to its time.
TEST_F(DeviceVcd, KeepsEveryChangeShorterThanItsUnit)
{
    constexpr int kFlush = -1;
    struct Step {
        int signal;  // 0: a, 1: b, kFlush
        sim::Picos t;
        bool value = false;
    };
    struct Case {
        const char *why;
        std::vector<Step> steps;
        const char *body;  // after the initial values
    };
    const Case cases[] = {
        {"a pulse shorter than the unit is one unit wide", {{0, 5'200, true}, {0, 5'600, false}}, "#5\n1!\n#6\n0!\n"},
        {"the edge after a short pulse (a start bit) moves to the next unit; later edges stay",
         {{0, 5'200, true}, {0, 5'400, false}, {0, 9'000, true}}, "#5\n1!\n#6\n0!\n#9\n1!\n"},
        {"changes crowded into one unit take the next free units, in order",
         {{0, 5'100, true}, {0, 5'200, false}, {0, 5'300, true}, {0, 7'000, false}},
         "#5\n1!\n#6\n0!\n#7\n1!\n#8\n0!\n"},
        {"a pulse in the unit of the initial values comes after them", {{0, 100, true}, {0, 200, false}},
         "#1\n1!\n#2\n0!\n"},
        {"one signal's pulse leaves the other's change at its time",
         {{0, 5'100, true}, {1, 5'500, true}, {0, 5'900, false}}, "#5\n1!\n1\"\n#6\n0!\n"},
        {"a change to the value a signal has takes no unit", {{0, 5'100, false}, {0, 5'500, true}}, "#5\n1!\n"},
        {"a value moved past a flush stays ahead of the next change",
         {{0, 5'200, true}, {0, 5'600, false}, {kFlush, 6'000}, {0, 6'300, true}}, "#5\n1!\n#6\n0!\n#7\n1!\n"},
    };
    const std::string initial = "#0\n$dumpvars\n0!\n0\"\n$end\n";
    for (const Case &c : cases) {
        const auto path = file("pulse.vcd");
        {
            sim::LogicTrace trace(path);
            const sim::LogicTrace::Signal id[] = {trace.add_signal("a", false), trace.add_signal("b", false)};
            for (const Step &st : c.steps) {
                if (st.signal == kFlush) {
                    trace.flush_until(st.t);
                } else {
                    trace.change(id[st.signal], st.t, st.value);
                }
            }
        }
        const std::string text = read(path);
        const std::size_t at = text.find(initial);
        ASSERT_NE(at, std::string::npos) << c.why << "\n" << text;
        EXPECT_EQ(text.substr(at + initial.size()), c.body) << c.why;
    }
}

TEST_F(DeviceVcd, TracesWhatTheChipDrives)
{
    constexpr std::uint32_t IOSET = 0xE0028004, IODIR = 0xE0028008, IOCLR = 0xE002800C;
    const auto path = file("chip.vcd");
    sim::Chip chip;
    sim::LogicTrace trace(path, sim::us(1));
    trace.trace_output(chip.gpio, 20, trace.add_signal("p0_20", false));
    chip.write32(IODIR, 1u << 20);
    chip.clock.advance_to(sim::us(10));
    chip.write32(IOSET, 1u << 20);
    chip.clock.advance_to(sim::us(25));
    chip.write32(IOCLR, 1u << 20);
    trace.flush_until(sim::us(30));
    trace.close();
    const std::string text = read(path);
    EXPECT_NE(text.find("$timescale 1 us $end\n"), std::string::npos);
    EXPECT_NE(text.find("$end\n#10\n1!\n#25\n0!\n#30\n"), std::string::npos) << text;
}

TEST_F(DeviceVcd, AForeignDecoderReadsTheTransmittedBytes)
{
    if (!sigrok_available())
        GTEST_SKIP() << "sigrok-cli is not on PATH: no independent decode of the trace";

    const std::string text = "Fix 4807.038N\r\n";
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    for (std::uint8_t b : {0x00, 0xFF, 0x55, 0xAA, 0x80, 0x01}) bytes.push_back(b);

    for (bool inverted : {false, true}) {
        SCOPED_TRACE(inverted ? "inverted" : "true polarity");
        const auto path = file(inverted ? "inv.vcd" : "uart.vcd");
        SerialTransmitter tx({.baud = 9600, .inverted = inverted, .stop_bits = 2});
        {
            sim::LogicTrace trace(path);
            // A second signal, so the decoder must pick its channel by name.
            const auto clock = trace.add_signal("encoder", false);
            tx.on_edge(trace.sink(trace.add_signal("steer_rx", tx.idle_level())));
            tx.send(bytes, sim::ms(2));
            const sim::SquareWave w(1000);
            for (auto e = w.next_edge(0); *e < tx.idle_at(); e = w.next_edge(*e)) trace.change(clock, *e, w.level(*e));
            trace.flush_until(tx.idle_at() + sim::ms(2));
        }
        std::string out;
        EXPECT_EQ(sigrok_decode_uart(path.string(), "steer_rx", 9600, inverted, &out), bytes) << out;
    }
}

// The steering line's shape: it rises from low a fraction of the unit
// before the first start bit, so the whole pulse lies in one unit. The
// decoder still gets the first frame.
TEST_F(DeviceVcd, AForeignDecoderReadsAFrameThatFollowsAShortPulse)
{
    if (!sigrok_available())
        GTEST_SKIP() << "sigrok-cli is not on PATH: no independent decode of the trace";
    const std::vector<std::uint8_t> bytes = {0x0F, 0x0F, 0x0F};
    const auto path = file("short.vcd");
    SerialTransmitter tx({.baud = 9600, .inverted = false, .stop_bits = 2});
    const sim::Picos rise = sim::ms(2) + sim::us(0.2);
    {
        sim::LogicTrace trace(path, sim::us(1));
        const auto line = trace.add_signal("steer_tx", false);
        trace.change(line, rise, true);
        tx.on_edge(trace.sink(line));
        tx.send(bytes, rise + sim::us(0.5));
        trace.flush_until(tx.idle_at() + sim::ms(2));
    }
    const std::string text = read(path);
    EXPECT_NE(text.find("#2000\n1!\n#2001\n0!\n"), std::string::npos) << "the pulse, one unit wide\n" << text;
    std::string out;
    EXPECT_EQ(sigrok_decode_uart(path.string(), "steer_tx", 9600, false, &out), bytes) << out;
}

// ---- when a pin source can next change --------------------------------------

// The clock may be moved over any time before a source's answer, so an
// answer must never be late: walked in increasing time (as a run asks), no
// level between t and next_change(t) may differ from the level at t. The
// walk visits a grid and, for every answer, the picosecond before it and
// the answer itself.
struct SourceCase {
    const char *what;
    sim::Picos window, step;
    std::function<sim::PinSource()> make;
    // Changes of the device's settings while the walk goes on, as events
    // would make them: (time, action).
    std::vector<std::pair<sim::Picos, std::function<void()>>> events = {};
    sim::Picos from = 0;
    bool changes = true;
};

TEST(PinSources, NextChangeIsNeverLate)
{
    sim::SerialTransmitter tx({.baud = 4800, .rate_error_pct = 2.5, .inverted = false, .stop_bits = 1, .gap_bits = 0.3});
    sim::SerialTransmitter inv({.baud = 9600, .rate_error_pct = -3, .inverted = true, .stop_bits = 2});
    sim::Compass compass(90.0);
    sim::Encoder encoder(37.3);
    encoder.set_glitches({.per_second = 1000, .min_width = sim::us(0.02), .max_width = sim::us(0.2), .seed = 7});
    sim::Encoder slow(0.4);
    const std::uint8_t bytes[] = {0x55, 0x00, 0xFF, 0x0F, 0xA5, 'G'};

    const SourceCase cases[] = {
        {"serial transmitter, gaps and a rate error", sim::ms(20), sim::us(3),
         [&] {
             tx.send(bytes, sim::ms(1));
             return tx.source();
         },
         {{sim::ms(8), [&] { tx.send(bytes, sim::ms(12)); }}}},
        {"serial transmitter, inverted, back to back", sim::ms(10), sim::us(2),
         [&] {
             inv.send(bytes, 0);
             inv.send(bytes, 0);
             return inv.source();
         }},
        {"pulse source", sim::ms(30), sim::us(5),
         [] { return sim::PulseSource({.period = sim::ms(7), .high = sim::us(1234), .phase = sim::us(321)}).source(); }},
        {"steady pulse source", sim::ms(5), sim::us(50),
         [] { return sim::PulseSource({.period = sim::ms(1), .high = sim::ms(1)}).source(); }, {}, 0, false},
        {"square wave at a fraction of a hertz", sim::ms(200), sim::us(20),
         [] { return sim::SquareWave(33.333333).source(); }},
        {"compass, heading changed and lost", sim::ms(400), sim::us(10), [&] { return compass.source(); },
         {{sim::ms(100), [&] { compass.set_heading(271.0, sim::ms(100)); }},
          {sim::ms(230), [&] { compass.set_heading(std::nullopt, sim::ms(230)); }},
          {sim::ms(310), [&] { compass.set_heading(5.0, sim::ms(310)); }}}},
        {"encoder with glitches and a change of speed", sim::ms(60), sim::ns(10), [&] { return encoder.source(); },
         {{sim::ms(31), [&] { encoder.set_frequency(151.7, sim::ms(31)); }}}},
        {"encoder hours in, slow", sim::ms(3000), sim::us(100),
         [&] {
             slow.set_frequency(0.4, sim::ms(3'600'000));
             return slow.source();
         },
         {}, sim::ms(3'600'000)},
    };
    for (const SourceCase &c : cases) {
        SCOPED_TRACE(c.what);
        sim::PinSource src = c.make();
        ASSERT_TRUE(src.next_change) << "every device source tells its next change";
        const sim::Picos from = c.from;
        std::priority_queue<sim::Picos, std::vector<sim::Picos>, std::greater<>> extra;
        struct Seen {
            sim::Picos t;
            bool level;
            sim::Picos next;
        };
        std::vector<Seen> seen;
        std::size_t event = 0;
        sim::Picos grid = from;
        const sim::Picos end = from + c.window;
        while (grid < end || !extra.empty()) {
            sim::Picos t = grid;
            if (!extra.empty() && (extra.top() <= grid || grid >= end)) {
                t = extra.top();
                extra.pop();
                if (t >= end) continue;
                if (!seen.empty() && t <= seen.back().t) continue;
            } else {
                grid += c.step;
            }
            while (event < c.events.size() && c.events[event].first <= t) c.events[event++].second();
            bool level = src.level(t);
            sim::Picos next = src.next_change(t);
            ASSERT_GT(next, t);
            seen.push_back({t, level, next});
            if (next < end) {
                extra.push(next - 1);
                extra.push(next);
            }
        }
        // For each answer, the first later sample of another level must not
        // come before it.
        std::size_t changes = 0;
        for (std::size_t i = 0, j = 0; i < seen.size(); ++i) {
            if (j <= i) j = i + 1;
            while (j < seen.size() && seen[j].level == seen[i].level) ++j;
            if (j < seen.size()) {
                ASSERT_LE(seen[i].next, seen[j].t) << "asked at " << seen[i].t << " ps";
                if (seen[i].level != seen[i + 1].level) ++changes;
            }
        }
        if (c.changes) {
            EXPECT_GT(changes, 0u) << "the walk saw the line change";
        }
    }
}

}  // namespace

// ---- a log split into epochs as it is read -----------------------------------

namespace {

// Reads `text` in pieces of the given sizes, round and round.
sim::EpochStream::Read pieces(const std::string &text, std::vector<std::size_t> sizes)
{
    return [text, sizes, at = std::size_t{0}, i = std::size_t{0}](char *buf, std::size_t n) mutable {
        std::size_t k = std::min({n, sizes[i++ % sizes.size()], text.size() - at});
        std::copy_n(text.data() + at, k, buf);
        at += k;
        return k;
    };
}

std::vector<std::string> streamed(const std::string &text, std::vector<std::size_t> sizes, std::size_t max_epoch)
{
    sim::EpochStream s(pieces(text, std::move(sizes)), max_epoch);
    std::vector<std::string> v;
    while (auto e = s.next()) v.push_back(*e);
    return v;
}

}  // namespace

TEST(DeviceGpsLog, EpochsBeginAtTheFirstSentencesKind)
{
    using V = std::vector<std::string>;
    const struct {
        const char *log;
        V epochs;
    } cases[] = {
        {"", {}},
        {"no sentence at all\r\n", {"no sentence at all\r\n"}},
        {"$A,1\r\n$B,2\r\n$A,3\r\n$B,4\r\n", {"$A,1\r\n$B,2\r\n", "$A,3\r\n$B,4\r\n"}},
        // Bytes before the first sentence go with it; a longer address is
        // another kind.
        {"junk$GGA,1*00\r\n$GGAX,2\r\n$GGA", {"junk$GGA,1*00\r\n$GGAX,2\r\n", "$GGA"}},
        {"$A*1$A*2$A", {"$A*1", "$A*2", "$A"}},
        {"$$$", {"$", "$", "$"}},  // the kind is empty: each bare "$" begins one
        {"$A\n$AB\n$A", {"$A\n$AB\n", "$A"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sim::GpsReceiver::split_epochs(c.log), c.epochs) << c.log;
        for (std::size_t piece : {1, 2, 3, 7}) EXPECT_EQ(streamed(c.log, {piece}, 1000), c.epochs) << c.log << piece;
    }
}

// However the input comes in, the epochs are those of the whole log, on
// every receiver's log and on random bytes; only an epoch longer than the
// bound is cut, into pieces of the bound.
TEST(DeviceGpsLog, StreamedAsWholeWhateverThePiecesAndBounded)
{
    std::vector<std::string> logs;
    std::mt19937 rng(7);
    for (int i = 0; i < 20; ++i) {
        std::string s(std::uniform_int_distribution<std::size_t>(0, 3000)(rng), '\0');
        for (char &c : s) c = "$$GA,*\r\nxyz\x80"[std::uniform_int_distribution<int>(0, 12)(rng)];
        logs.push_back(s);
    }
    const std::filesystem::path dir = NMEA_LOG_DIR;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.path().extension() != ".nmea") continue;
        std::ifstream in(e.path(), std::ios::binary);
        logs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (logs.size() == 20) std::printf("receiver logs not found in %s: random logs only\n", dir.c_str());
    for (const auto &log : logs) {
        const auto whole = sim::GpsReceiver::split_epochs(log);
        std::size_t longest = 0;
        for (const auto &e : whole) longest = std::max(longest, e.size());
        EXPECT_EQ(streamed(log, {1, 5000, 3, 16384}, sim::EpochStream::kMaxEpoch), whole);
        if (longest <= sim::EpochStream::kMaxEpoch) {
            EXPECT_EQ(streamed(log, {16384}, sim::EpochStream::kMaxEpoch), whole);
        }
    }
    // A device of zeros: pieces of the bound, and nothing lost.
    const std::string zeros(200000, '\0');
    auto cut = streamed(zeros, {16384}, 65536);
    ASSERT_EQ(cut.size(), 4u);
    EXPECT_EQ(cut[0].size(), 65536u);
    EXPECT_EQ(cut[3].size(), 200000u - 3 * 65536u);
}

// ---- Messages a run repeats without end ------------------------------------

namespace {

struct At {
    int n = 0;
    std::string text() const { return "number " + std::to_string(n); }
};

}  // namespace

TEST(MessageSummary, TheFirstFiveInFullThenALinePerSecondAndTheTotal)
{
    char *text = nullptr;
    std::size_t size = 0;
    std::FILE *out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    std::vector<int> in_full;
    {
        sim::MessageSummary<At> m("source", out);
        // 12 faults in second 0, 3 in second 2, a restart now and then:
        // each kind counts on its own.
        for (int n = 0; n < 12; ++n) {
            if (m.count("fault", sim::ms(10 * n), {n})) in_full.push_back(n);
        }
        for (int n = 12; n < 15; ++n) {
            if (m.count("fault", sim::ms(2000 + n), {n})) in_full.push_back(n);
        }
        for (int n = 100; n < 103; ++n) EXPECT_TRUE(m.count("restart", sim::ms(500 * (n - 100)), {n}));
        EXPECT_EQ(m.total("fault"), 15u);
        m.finish();
    }
    std::fclose(out);
    const std::string told(text, size);
    std::free(text);
    EXPECT_EQ(in_full, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(told,
              "source: 7 more faults from 0 to 1 simulated s, the last number 11\n"
              "source: 3 more faults from 2 to 3 simulated s, the last number 14\n"
              "source: 15 faults in all, the first 5 in full\n")
        << "no total for a kind that never went past the first five";
}
