// Console UART0 (the chip's model), its driver and the formatted output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fw_stdio.h"
#include "host_board.h"
#include "lpc_regs.h"
#include "devices/terminal.h"
#include "varnex.h"
#include "vnx_hwlib.h"

namespace {

struct Console : HostBoard {
    sim::ConsoleTerminal term{chip};
    sim::ConsoleRecord got{term};
    void SetUp() override { init_varnex(); }
    // Lets simulated time pass the way the firmware does: polling T0TC, with
    // interrupts served in between.
    void wait_ms(int ms) { WAIT(ms); }
};

// ---- formatted output ---------------------------------------------------------

struct FormatCase {
    const char *format;
    int arg;
    const char *out;
};

class FormatTable : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTable, SprintfMatches)
{
    const FormatCase &c = GetParam();
    char buf[64];
    std::fill(std::begin(buf), std::end(buf), '#');
    int n = vnx_sprintf(buf, c.format, c.arg, 99);
    EXPECT_STREQ(buf, c.out) << "format " << c.format;
    EXPECT_EQ(n, int(std::string(c.out).size())) << "count excludes the NUL";
}

std::string caseName(const ::testing::TestParamInfo<FormatCase> &info)
{
    return "row" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Conversions, FormatTable,
                         ::testing::Values(FormatCase{"%d", 0, "0"}, FormatCase{"%5d", -42, "  -42"},
                                           FormatCase{"%05d", -42, "-0042"}, FormatCase{"%-5d", -42, "-42  "},
                                           FormatCase{"%-05d", -42, "-4200"}, FormatCase{"%-05d", 42, "42000"},
                                           FormatCase{"%x", -1, "ffffffff"}, FormatCase{"%u", -1, "4294967295"},
                                           FormatCase{"%X", 255, "FF"}, FormatCase{"%08X", 0x1234, "00001234"},
                                           FormatCase{"%d", INT32_MIN, "-2147483648"}, FormatCase{"%c", 0, ""},
                                           FormatCase{"%3c", 'x', "  x"}, FormatCase{"%%", 5, "%"},
                                           // unknown conversion: swallowed, no word taken
                                           FormatCase{"%ld", 7, "d"},
                                           // a format ending inside a conversion ends the output
                                           FormatCase{"ab%", 1, "ab"}, FormatCase{"ab%-", 1, "ab"},
                                           FormatCase{"ab%0", 1, "ab"}, FormatCase{"ab%-012", 1, "ab"},
                                           FormatCase{"%5%", 1, ""}, FormatCase{"%-2u|", 3, "3 |"}),
                         caseName);

TEST(Format, StringsInFields)
{
    char buf[64];
    EXPECT_EQ(vnx_sprintf(buf, "[%s]", (char *)nullptr), 8);
    EXPECT_STREQ(buf, "[(null)]");
    vnx_sprintf(buf, "[%3s]", "abcd");
    EXPECT_STREQ(buf, "[abcd]") << "longer than the width: whole";
    vnx_sprintf(buf, "[%-6s][%06s]", "ab", "cd");
    EXPECT_STREQ(buf, "[ab    ][0000cd]");
    vnx_sprintf(buf, "%ld%d", 7, 8);
    EXPECT_STREQ(buf, "d7") << "%ld leaves its word for the next conversion";
}

TEST_F(Console, PrintfPutsAndPutcharSendExactBytes)
{
    EXPECT_EQ(vnx_printf("x=%d\n", -5), 5);
    EXPECT_EQ(vnx_puts((char *)""), 0);
    EXPECT_EQ(vnx_puts((char *)"ab"), 98) << "last character sent";
    EXPECT_EQ(vnx_putchar(0x10D), 0x0D);
    wait_ms(10);
    EXPECT_EQ(got.text(), std::string("x=-5\nab\r")) << "no newline added, none translated";
}

// ---- the driver and the UART -------------------------------------------------------

TEST_F(Console, RunsAt19200BaudFromDivisor49)
{
    EXPECT_EQ(chip.uart0.divisor(), 49u);
    EXPECT_EQ(chip.gpio.function(0), 1u);
    EXPECT_EQ(chip.gpio.function(1), 1u);
    vnx_puts((char *)"0123456789");
    wait_ms(10);
    ASSERT_EQ(got.bytes().size(), 10u);
    // 10 bits x 16 x 49 peripheral clocks at 15 MHz, back to back.
    const double frame_us = 10 * 16 * 49 / 15.0;
    for (std::size_t i = 1; i < 10; ++i) {
        double gap = sim::to_seconds(got.bytes()[i].start - got.bytes()[i - 1].start) * 1e6;
        EXPECT_NEAR(gap, frame_us, 0.01);
    }
}

TEST_F(Console, TransmitterHoldsTheCallerUntilThreWithOneByteQueued)
{
    sim::Picos t0 = chip.clock.now();
    vnx_puts((char *)"abcdef");
    // Two bytes go out at once (shift register and FIFO); each further one
    // waits for the FIFO to drain.
    double elapsed_us = sim::to_seconds(chip.clock.now() - t0) * 1e6;
    EXPECT_NEAR(elapsed_us, 4 * 10 * 16 * 49 / 15.0, 2.0);
}

TEST_F(Console, ReceivedBytesReachTheRingWithoutReading)
{
    term.send("hi\xff", chip.clock.now());
    wait_ms(10);  // fewer than the trigger level: the character time-out fetches them
    EXPECT_EQ(uart0Getch(), 'h');
    EXPECT_EQ(uart0Getch(), 'i');
    EXPECT_EQ(uart0Getch(), 255) << "0xFF is a byte, not -1";
    EXPECT_EQ(uart0Getch(), -1);
    EXPECT_EQ(recv_byte(16, 1), -1) << "console pin: -1 at once";
}

TEST_F(Console, RingKeeps255UnreadThenLosesThenHasRoomAfterOneRead)
{
    std::string burst;
    for (int i = 0; i < 265; ++i) burst.push_back(static_cast<char>(i & 0xFF));
    term.send(burst, chip.clock.now());
    wait_ms(200);
    EXPECT_EQ(uart0Getch(), 0);
    term.send("X", chip.clock.now());
    wait_ms(5);
    for (int i = 1; i < 255; ++i) ASSERT_EQ(uart0Getch(), i) << "unread bytes stay intact";
    EXPECT_EQ(uart0Getch(), 'X') << "one read made room for one byte";
    EXPECT_EQ(uart0Getch(), -1);
}

TEST_F(HostBoard, NoConsoleInterruptBeforeInitEnds)
{
    sim::ConsoleTerminal term{chip};
    std::vector<bool> taken_masked;
    bool console_step_done = false;
    chip.on_access([&](bool write, std::uint32_t addr, std::uint32_t) {
        // Right after the console step a trigger level's worth of
        // characters is already waiting.
        if (write && addr == 0xE000C004 && std::uint32_t(U0LCR) == 3 && !console_step_done) {
            console_step_done = true;
            for (char c : std::string("12345678")) chip.uart0.receive(std::uint8_t(c), 19200);
        }
    });
    int irqs_during_init = 0;
    bool in_init = true;
    cpu.on_irq([&](std::uint32_t) { irqs_during_init += in_init && (cpu.cpsr() & 0x80) == 0; });
    init_varnex();
    in_init = false;
    ASSERT_TRUE(console_step_done);
    EXPECT_EQ(irqs_during_init, 0);
    std::string got;
    for (int c; (c = uart0Getch()) >= 0;) got.push_back(char(c));
    EXPECT_EQ(got, "12345678") << "served at the final enableIRQ";
}

TEST_F(HostBoard, UartInterruptIdentificationAndStatus)
{
    // Programmed directly, the way the console step does.
    PINSEL0 = 5;
    U0LCR = 0x83;
    U0DLL = 49;
    U0DLM = 0;
    U0LCR = 0x03;
    U0FCR = 0x81;  // trigger at 8
    U0IER = 1;
    auto iir = [] { return std::uint32_t(U0IIR) & 0xFF; };
    const double rate = chip.uart0.baud();
    auto lsr = [] { return std::uint32_t(U0LSR) & 0xFF; };
    EXPECT_EQ(iir(), 0xC1u) << "no interrupt pending";
    EXPECT_EQ(lsr(), 0x60u) << "THRE and TEMT";
    for (int i = 0; i < 7; ++i) chip.uart0.receive(std::uint8_t('a' + i), rate);
    EXPECT_EQ(iir(), 0xC1u) << "below the trigger level";
    EXPECT_EQ(lsr() & 1, 1u);
    chip.uart0.receive('h', rate);
    EXPECT_EQ(iir(), 0xC4u) << "receive data available";
    for (int i = 0; i < 6; ++i) (void)std::uint32_t(U0RBR);
    EXPECT_EQ(iir(), 0xC1u);
    run_for(5 * chip.uart0.frame_time());
    EXPECT_EQ(iir(), 0xCCu) << "character time-out";
    (void)std::uint32_t(U0RBR);
    (void)std::uint32_t(U0RBR);
    EXPECT_EQ(lsr() & 1, 0u);
    // 17 characters into a 16-byte FIFO: overrun, the first 16 kept.
    for (int i = 0; i < 17; ++i) chip.uart0.receive(std::uint8_t(i), rate);
    EXPECT_EQ(lsr() & 0x03, 0x03u);
    EXPECT_EQ(lsr() & 0x02, 0u) << "reading LSR clears the overrun";
    U0THR = 'z';
    EXPECT_EQ(lsr() & 0x60, 0x20u) << "THRE at once, TEMT only when the frame is out";
}

TEST_F(HostBoard, ConsoleRateChangeAndItsLimits)
{
    init_varnex();
    std::vector<std::uint32_t> uart_writes;
    chip.on_access([&](bool write, std::uint32_t addr, std::uint32_t v) {
        if (write && addr >= 0xE000C000 && addr < 0xE0010000) uart_writes.push_back(v);
    });
    setHW0baud(19200);
    EXPECT_TRUE(uart_writes.empty()) << "already 19200: nothing touched";
    for (int bad : {0, -9600, 14, 1875001, 2000000}) {
        setHW0baud(bad);
        EXPECT_TRUE(uart_writes.empty()) << bad << " has no divisor in 1..65535";
        EXPECT_EQ(SERbauds[16], 19200);
    }
    struct Case {
        int baud;
        unsigned divisor;
    };
    for (Case c : {Case{9600, 98}, Case{4800, 195}, Case{19200, 49}, Case{15, 62500}, Case{1875000, 1}}) {
        setHW0baud(c.baud);
        EXPECT_EQ(chip.uart0.divisor(), c.divisor) << c.baud;
        EXPECT_EQ(SERbauds[16], c.baud);
    }
    sim::ConsoleTerminal term{chip};
    sim::ConsoleRecord got{term};
    setHW0baud(9600);
    EXPECT_EQ(chip.uart0.divisor(), 98u) << "DLM 0, DLL 98";
    xmit_byte(16, 1, 0x141);
    WAIT(5);
    ASSERT_EQ(got.bytes().size(), 1u);
    EXPECT_EQ(got.bytes()[0].value, 0x41);
}

TEST_F(HostBoard, ConsoleRateChangeRegisterSequence)
{
    init_varnex();
    struct Access {
        bool write;
        std::uint32_t addr, value;  // value of a write only
        bool operator==(const Access &) const = default;
    };
    std::vector<Access> got;
    chip.on_access([&](bool write, std::uint32_t addr, std::uint32_t v) {
        if (addr >= 0xE000C000 && addr < 0xE0010000) got.push_back({write, addr, write ? v : 0});
    });
    // 300 baud: divisor 3125 = 0x0C35, so both latch bytes are seen.
    setHW0baud(300);
    const std::vector<Access> want = {
        {true, 0xE000C004, 0},                                                    // IER off
        {false, 0xE000C008, 0}, {false, 0xE000C000, 0}, {false, 0xE000C014, 0},  // IIR, RBR, LSR cleared
        {true, 0xE000C00C, 0x80},                                                 // DLAB open
        {true, 0xE000C004, 0x0C}, {true, 0xE000C000, 0x35},                       // DLM before DLL
        {true, 0xE000C00C, 0x03},                                                 // 8N1, latch closed
        {true, 0xE000C004, 0x01},                                                 // receive interrupt back on
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(chip.uart0.divisor(), 3125u);
}

}  // namespace
