// The chip's event queue and who hears of pin changes: the queue against
// the plainest statement of its order, pins and UART0's line told only to
// those who listen, with nothing else moving.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "chip/chip.h"
#include "devices/terminal.h"
#include "parts/serial_rx.h"

namespace {

using sim::Chip;
using sim::Clock;
using sim::Picos;

// The order the queue keeps, said as plainly as it can be: the earliest
// live event runs first, events due at one time in the order they were
// scheduled, a cancelled one never; everything due by the time a run of
// events began runs in it, whatever the events schedule on the way.
class ReferenceQueue {
public:
    void schedule(Picos due, int label) { events_.push_back({due, next_++, label, true}); }
    void cancel(int label)
    {
        for (auto &e : events_) {
            if (e.label == label) e.live = false;
        }
    }
    // Due time of the next event to run.
    std::optional<Picos> next() const
    {
        const Event *best = nullptr;
        for (const auto &e : events_) {
            if (e.live && (!best || std::tie(e.due, e.seq) < std::tie(best->due, best->seq))) best = &e;
        }
        if (!best) return std::nullopt;
        return best->due;
    }
    // The next event due by n, taken out.
    std::optional<std::pair<int, Picos>> take_due(Picos n)
    {
        Event *best = nullptr;
        for (auto &e : events_) {
            if (e.live && e.due <= n && (!best || std::tie(e.due, e.seq) < std::tie(best->due, best->seq))) best = &e;
        }
        if (!best) return std::nullopt;
        best->live = false;
        return std::pair{best->label, best->due};
    }
    std::size_t live() const
    {
        std::size_t n = 0;
        for (const auto &e : events_) n += e.live;
        return n;
    }

private:
    struct Event {
        Picos due;
        std::uint64_t seq;
        int label;
        bool live;
    };
    std::vector<Event> events_;
    std::uint64_t next_ = 0;
};

// What an event does when it runs follows from its label alone, so that the
// clock and the reference are driven alike: some schedule another (at
// once, at their own time, or later), some cancel an earlier one, which may
// have run already.
struct Script {
    static std::uint64_t hash(int label) { return std::uint64_t(label) * 0x9E3779B97F4A7C15ull >> 17; }
    static std::optional<Picos> follow_up(int label)
    {
        switch (hash(label) % 6) {
        case 0: return 0;
        case 1: return sim::us(hash(label) % 500);
        case 2: return sim::ns(50) * (hash(label) % 3);  // within one cycle of its own time
        default: return std::nullopt;
        }
    }
    static std::optional<int> cancels(int label)
    {
        if (label < 3 || hash(label) % 4 != 0) return std::nullopt;
        return static_cast<int>(hash(label + 7) % label);
    }
};

class Differential {
public:
    explicit Differential(std::uint64_t seed) : rng_(seed) {}

    void schedule(Picos due)
    {
        const int label = static_cast<int>(ids_.size());
        ids_.push_back(clock_.schedule(due, [this, label](Picos d) { ran(label, d); }));
        ref_.schedule(due, label);
    }
    void cancel(int label)
    {
        clock_.cancel(ids_[label]);
        ref_.cancel(label);
    }
    void advance(std::uint64_t cycles)
    {
        clock_.advance(cycles);
        // The reference runs its pass to the clock's new time.
        const Picos n = clock_.now();
        while (auto e = ref_.take_due(n)) {
            want_.emplace_back(e->first, e->second);
            act(e->first, e->second, /*on_clock=*/false);
        }
    }
    void check(const std::string &where)
    {
        SCOPED_TRACE(where);
        ASSERT_EQ(got_, want_);
        const auto next = ref_.next();
        // Never a cancelled event: a jump to the next event stops at a live one.
        EXPECT_EQ(clock_.next_event(), next.value_or(sim::kNever));
        EXPECT_EQ(clock_.next_event_cycle(), next ? clock_.cycle_at(*next) : UINT64_MAX);
        EXPECT_EQ(clock_.pending(), ref_.live());
    }
    std::mt19937_64 &rng() { return rng_; }
    Clock &clock() { return clock_; }
    int labels() const { return static_cast<int>(ids_.size()); }

private:
    void ran(int label, Picos due)
    {
        got_.emplace_back(label, due);
        act(label, due, /*on_clock=*/true);
    }
    // Both sides make the same follow-ups; each schedules on its own queue.
    void act(int label, Picos due, bool on_clock)
    {
        if (on_clock) {
            if (auto c = Script::cancels(label)) clock_.cancel(ids_[*c]);
            if (auto d = Script::follow_up(label)) {
                const int next = static_cast<int>(ids_.size());
                ids_.push_back(clock_.schedule(due + *d, [this, next](Picos t) { ran(next, t); }));
                followed_.push_back(next);
            }
        } else {
            if (auto c = Script::cancels(label)) ref_.cancel(*c);
            if (auto d = Script::follow_up(label)) ref_.schedule(due + *d, followed_.at(ref_followed_++));
        }
    }

    std::mt19937_64 rng_;
    Clock clock_;
    ReferenceQueue ref_;
    std::vector<std::uint64_t> ids_;
    std::vector<int> followed_;  // labels of the follow-ups, in the order the clock made them
    std::size_t ref_followed_ = 0;
    std::vector<std::pair<int, Picos>> got_, want_;
};

TEST(ClockEvents, RunInTheOrderOfTheReferenceAndNeverStopAtACancelledOne)
{
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        Differential d(seed);
        auto &rng = d.rng();
        for (int step = 0; step < 400; ++step) {
            const unsigned what = rng() % 10;
            if (what < 5) {
                // Dues on a coarse grid, so that many fall at one time; some in the past.
                const Picos base = d.clock().now();
                const Picos due = base + sim::us(5) * (rng() % 40);
                d.schedule(rng() % 8 == 0 && base > sim::us(20) ? base - sim::us(20) : due);
            } else if (what < 7 && d.labels() > 0) {
                d.cancel(static_cast<int>(rng() % d.labels()));
            } else {
                d.advance(rng() % 3 == 0 ? 0 : rng() % 2000);
            }
            d.check("seed " + std::to_string(seed) + ", step " + std::to_string(step));
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST(ClockTime, CycleAtIsTheFirstCycleAtWhichNowReachesTheTime)
{
    // A cycle's length in picoseconds is whole at the crystal's rate and at
    // 60 MHz a third off; the times run from a picosecond ahead to far past
    // what 64 bits of picoseconds times the rate can hold (70 days at 60 MHz).
    const std::uint32_t rates[] = {Clock::kCrystalHz, 60'000'000, 14'745'600};
    const Picos ahead[] = {1, 2, 3, 16'667, 50'000, sim::ms(1) + 7, 3 * 86'400 * sim::kPicosPerSecond + 1,
                           71 * 86'400 * sim::kPicosPerSecond + 5, 400 * 86'400 * sim::kPicosPerSecond + 11};
    for (const std::uint32_t hz : rates) {
        for (const Picos d : ahead) {
            Clock c;
            c.advance(12'345);  // the crystal's rate until the change of speed
            c.set_cclk_hz(hz);
            c.advance(777);
            const Picos t = c.now() + d;
            const std::uint64_t at = c.cycle_at(t);
            ASSERT_GT(at, c.cycles()) << hz << " Hz, " << d << " ps ahead";
            c.advance(at - 1 - c.cycles());
            EXPECT_LT(c.now(), t) << hz << " Hz, " << d << " ps ahead: one cycle early";
            c.advance(1);
            EXPECT_GE(c.now(), t) << hz << " Hz, " << d << " ps ahead";
            EXPECT_EQ(c.cycle_at(t), c.cycles()) << "a time reached is reached now";
        }
    }
}

TEST(ClockEvents, CancelledTopIsPassedOverAndOldIdsNameNothing)
{
    Clock c;
    std::vector<int> ran;
    const auto first = c.schedule(sim::us(10), [&](Picos) { ran.push_back(1); });
    c.schedule(sim::us(30), [&](Picos) { ran.push_back(2); });
    c.cancel(first);
    // The jump goes straight to the live event.
    EXPECT_EQ(c.next_event(), sim::us(30));
    c.advance_to(c.next_event());
    EXPECT_EQ(ran, std::vector<int>{2});
    // The slot the cancelled event had is taken again; its old id must not
    // cancel the newcomer, nor a cancel of an event that has run.
    const auto third = c.schedule(sim::us(40), [&](Picos) { ran.push_back(3); });
    c.cancel(first);
    c.cancel(0);
    EXPECT_EQ(c.pending(), 1u);
    c.advance_to(sim::us(50));
    c.cancel(third);
    EXPECT_EQ(ran, (std::vector<int>{2, 3}));
    EXPECT_EQ(c.next_event(), sim::kNever);
}

// ---- pins ------------------------------------------------------------------

constexpr std::uint32_t IOSET = 0xE0028004, IODIR = 0xE0028008, IOCLR = 0xE002800C, IOPIN = 0xE0028000;
constexpr std::uint32_t PINSEL0 = 0xE002C000;
constexpr std::uint32_t U0THR = 0xE000C000, U0DLL = 0xE000C000, U0DLM = 0xE000C004, U0FCR = 0xE000C008,
                        U0LCR = 0xE000C00C;

using Edge = std::tuple<unsigned, bool, Picos>;

// P0.0 and P0.1 to UART0 at 8N1, divisor 16, FIFOs on or off.
void open_uart(Chip &c, bool fifos)
{
    c.write32(PINSEL0, 0x5);  // P0.0 TXD0, P0.1 RXD0
    c.write32(U0LCR, 0x83);
    c.write32(U0DLL, 16);
    c.write32(U0DLM, 0);
    c.write32(U0LCR, 0x03);
    if (fifos) c.write32(U0FCR, 0x07);
}

// A sequence of register writes that moves GPIO outputs, hands P0.0 to the
// UART and sends on it, then takes it back.
void drive(Chip &c)
{
    c.write32(IODIR, (1u << 21) | (1u << 4) | (1u << 3) | 1u);
    c.write32(IOSET, (1u << 21) | (1u << 3));
    c.clock.advance(100);
    c.write32(IOCLR, 1u << 3);
    c.write32(IOSET, 1u << 4);
    open_uart(c, true);
    for (char ch : std::string("Fix\n")) c.write32(U0THR, static_cast<std::uint8_t>(ch));
    c.write32(IOCLR, 1u << 21);
    c.clock.advance(60'000);
    c.write32(U0LCR, 0x43);  // a break, then the line back
    c.clock.advance(500);
    c.write32(U0LCR, 0x03);
    c.write32(PINSEL0, 0);  // P0.0 a GPIO output again, its latch low
    c.write32(IOSET, 1u);
    c.clock.advance(1000);
}

TEST(PinListeners, EachHearsTheChangesOfItsOwnPinsAsAnObserverOfAllWould)
{
    Chip all;
    std::vector<Edge> every;
    all.gpio.observe([&](unsigned bit, bool level, Picos t) { every.emplace_back(bit, level, t); });
    drive(all);
    ASSERT_FALSE(every.empty());

    struct Case {
        const char *why;
        std::vector<std::uint32_t> masks;
    };
    const Case cases[] = {
        {"one pin", {1u << 21}},
        {"UART0's line alone", {1u}},
        {"two pins in one observer, a third in another", {(1u << 3) | (1u << 4), 1u << 21}},
        {"overlapping listeners each get their own copy", {(1u << 3) | 1u, 1u, (1u << 4) | (1u << 21)}},
        {"a pin nothing ever drives", {1u << 17}},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.why);
        Chip c;
        std::vector<std::vector<Edge>> heard(cs.masks.size());
        for (std::size_t i = 0; i < cs.masks.size(); ++i) {
            c.gpio.observe(cs.masks[i], [&heard, i](unsigned bit, bool level, Picos t) {
                heard[i].emplace_back(bit, level, t);
            });
        }
        drive(c);
        for (std::size_t i = 0; i < cs.masks.size(); ++i) {
            std::vector<Edge> want;
            for (const auto &e : every) {
                if ((cs.masks[i] >> std::get<0>(e)) & 1) want.push_back(e);
            }
            EXPECT_EQ(heard[i], want) << "listener " << i;
        }
        EXPECT_EQ(c.clock.now(), all.clock.now());
    }
}

TEST(PinListeners, OneThatComesLateHearsOnlyWhatChangesAfter)
{
    Chip c;
    c.write32(IODIR, 1u << 21);
    c.write32(IOSET, 1u << 21);
    std::vector<Edge> heard;
    c.gpio.observe(1u << 21, [&](unsigned bit, bool level, Picos t) { heard.emplace_back(bit, level, t); });
    c.write32(IOSET, 1u << 21);  // high already: nothing to tell
    c.write32(IOCLR, 1u << 21);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_FALSE(std::get<1>(heard[0]));
}

// UART0's line with and without someone watching it: the peer gets the
// same bytes at the same times, reads of the pin give the same levels, and
// a watcher decodes the very bytes from the edges it is told.
TEST(PinListeners, ConsoleLineMakesEdgesOnlyForAWatcherAndNothingElseMoves)
{
    struct Run {
        Chip chip;
        sim::ConsoleTerminal terminal{chip};
        sim::ConsoleRecord record{terminal};
        std::vector<std::uint32_t> pin_reads;
    };
    auto send = [](Run &r) {
        Chip &c = r.chip;
        open_uart(c, true);
        for (char ch : std::string("Fix\n")) c.write32(U0THR, static_cast<std::uint8_t>(ch));
        c.clock.advance(60'000);
        for (char ch : std::string("ok*")) c.write32(U0THR, static_cast<std::uint8_t>(ch));
        for (int i = 0; i < 400; ++i) {
            c.clock.advance(97);
            r.pin_reads.push_back(c.read32(IOPIN) & 1u);
        }
        c.clock.advance(100'000);
    };
    Run quiet, watched;
    // 5 MHz over 16 x 16: the line's rate.
    sim::SerialReceiver rx({.baud = 5e6 / 256, .stop_bits = 1, .inverted = false});
    rx.listen(watched.chip.gpio, 0);
    send(quiet);
    send(watched);
    rx.flush(watched.chip.clock.now());

    ASSERT_EQ(quiet.record.bytes().size(), watched.record.bytes().size());
    for (std::size_t i = 0; i < quiet.record.bytes().size(); ++i) {
        EXPECT_EQ(quiet.record.bytes()[i].start, watched.record.bytes()[i].start) << i;
        EXPECT_EQ(quiet.record.bytes()[i].end, watched.record.bytes()[i].end) << i;
    }
    EXPECT_EQ(quiet.record.text(), "Fix\nok*");
    EXPECT_EQ(watched.record.text(), quiet.record.text());
    EXPECT_EQ(quiet.pin_reads, watched.pin_reads);

    std::string decoded;
    for (const auto &f : rx.take_frames()) {
        EXPECT_FALSE(f.framing_error);
        decoded += static_cast<char>(f.value);
    }
    EXPECT_EQ(decoded, quiet.record.text());
    // Unwatched, a byte costs the one event that ends its frame.
    EXPECT_EQ(quiet.chip.clock.events_run(), quiet.record.bytes().size());
    EXPECT_GT(watched.chip.clock.events_run(), 3 * watched.record.bytes().size());
}

// With nobody listening, no event marks UART0's edges, so the line itself
// must tell a poll loop on the pin when it may change: every edge a
// listener would hear lies on the path of next_change().
TEST(PinListeners, ConsoleLineTellsItsNextChangeSoThatNoWaitJumpsAnEdge)
{
    Chip c;
    std::vector<Picos> edges;
    c.gpio.observe(1u, [&](unsigned, bool, Picos t) { edges.push_back(t); });
    open_uart(c, false);
    c.clock.advance(1000);
    // The first start bit comes with the write; every later edge by itself.
    const Picos written = c.clock.now();
    for (char ch : std::string("U\x01\xFE")) c.write32(U0THR, static_cast<std::uint8_t>(ch));
    // A wait on the pin, jumping from one possible change to the next.
    std::vector<Picos> path;
    for (Picos t; (t = c.gpio.next_change(1u, c.clock.now())) != sim::kNever;) {
        ASSERT_GT(t, c.clock.now());
        path.push_back(t);
        c.clock.advance_to(t);
    }
    ASSERT_GT(edges.size(), 6u);
    EXPECT_TRUE(c.uart0.tx_idle());
    for (Picos e : edges) {
        if (e > written) {
            EXPECT_TRUE(std::binary_search(path.begin(), path.end(), e)) << "edge at " << e << " ps";
        }
    }
}

}  // namespace
