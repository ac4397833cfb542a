// The flash image's starts: power-up and every restart the exception
// handlers make through the reset vector, each entered in the mode its
// exception left the core in. Every start must reach main in System mode
// with IRQ and FIQ masked and take no interrupt before init_varnex's last
// step (enableIRQ), and the interrupt controller must take the console's
// input in afterwards, whatever the interrupted code left in service.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "chip/board.h"
#include "chip/cpu_modes.h"
#include "devices/terminal.h"
#include "emulator.h"

namespace {

namespace fs = std::filesystem;
namespace cpu = sim::cpu;

const std::string kImage = std::string(VNX_IMAGE_DIR) + "/firmware.elf";
constexpr std::uint32_t kIrqVector = 0x18;

// What the run passed through, in order: the marked code and the
// exception entries.
struct Step {
    enum Kind { Reset, Main, LastInitStep, Other, Exception } kind;
    std::uint32_t value;         // the status register at marked code, the vector of an entry
    sim::Picos at;
    bool irq_requested = false;  // at the last step: the controller's IRQ line
};

// One firmware run on the emulator, with the console terminal on UART0.
struct ImageRun {
    sim::Board board;
    sim::ConsoleTerminal term{board.chip};
    emu::FlashImage image = emu::load_image(kImage, emu::Emulator::kFlashSize);
    std::vector<Step> steps;
    std::optional<emu::Emulator> cpu;

    // `more_marks` are recorded as Other steps.
    explicit ImageRun(std::vector<emu::Injection> inject, std::vector<std::uint32_t> more_marks = {})
    {
        const std::uint32_t reset = image.function("Reset_Handler"), main = image.function("main"),
                            last = image.function("enableIRQ");
        emu::Emulator::Options o;
        o.inject = std::move(inject);
        o.marks = {reset, main, last};
        o.marks.insert(o.marks.end(), more_marks.begin(), more_marks.end());
        o.on_mark = [=, this](std::uint32_t addr, std::uint32_t cpsr) {
            const Step::Kind kind = addr == reset  ? Step::Reset
                                    : addr == main ? Step::Main
                                    : addr == last ? Step::LastInitStep
                                                   : Step::Other;
            steps.push_back({kind, cpsr, now(), kind == Step::LastInitStep && board.chip.vic.irq_line()});
        };
        o.on_exception = [this](std::uint32_t vector, std::uint32_t) {
            steps.push_back({Step::Exception, vector, now()});
        };
        cpu.emplace(board.chip, image, o);
    }
    sim::Picos now() const { return board.chip.clock.now(); }
    std::size_t count(Step::Kind kind) const
    {
        return static_cast<std::size_t>(std::count_if(steps.begin(), steps.end(), [&](const Step &s) { return s.kind == kind; }));
    }
    void run_until(sim::Picos t)
    {
        cpu->run([&] { return now() >= t; });
    }
    // The bytes the console's receive interrupt put into the ring so far.
    std::string ring() const
    {
        const std::uint32_t buffer = *image.symbol("uart0_rx_buffer");
        const std::uint32_t n = cpu->read_word(*image.symbol("uart0_rx_insert_idx"));
        std::string got;
        for (std::uint32_t i = 0; i < n && i < 256; ++i) got.push_back(static_cast<char>(cpu->read_word(buffer + i)));
        return got;
    }
};

struct StartCase {
    const char *name;
    std::optional<emu::Inject> restart;  // none: power-up
    std::uint32_t reset_mode;            // the mode the reset vector is reached in
};

template <class Case> class OnTheImage : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { ASSERT_TRUE(fs::exists(kImage)) << "no flash image: build the arm preset first"; }
};

using Start = OnTheImage<StartCase>;
void PrintTo(const StartCase &c, std::ostream *os) { *os << c.name; }

// An interrupt is requested throughout the start under test, so that one
// taken before the last step would show: at power-up a spurious request
// from the first instruction on; at a restart the console's input, typed
// while the exception handler prints with IRQ masked, which fills the
// receive FIFO past its trigger level before uart0Setup enables it.
TEST_P(Start, EntersMainInSystemModeMaskedAndTakesNoInterruptBeforeTheLastInitStep)
{
    const StartCase &c = GetParam();
    const sim::Picos at = sim::ms(50);
    std::vector<emu::Injection> inject;
    if (c.restart) inject.push_back({*c.restart, at});
    else inject.push_back({emu::Inject::SpuriousIrq, 0});
    ImageRun r(inject);
    if (c.restart) r.term.send(std::string(40, 'x'), at + sim::ms(1));
    r.run_until(at + sim::ms(100));

    const std::size_t under_test = c.restart ? 1 : 0;
    std::size_t starts = 0;
    for (std::size_t k = 0; k < r.steps.size(); ++k) {
        if (r.steps[k].kind != Step::Reset) continue;
        SCOPED_TRACE("start " + std::to_string(starts));
        const bool tested = starts++ == under_test;
        if (tested) {
            EXPECT_EQ(r.steps[k].value & cpu::kModeMask, c.reset_mode) << cpu::mode_name(r.steps[k].value);
        }
        bool main_seen = false, last_seen = false;
        for (std::size_t j = k + 1; j < r.steps.size() && !last_seen; ++j) {
            const Step &s = r.steps[j];
            ASSERT_NE(s.kind, Step::Reset) << "started again before init_varnex's last step";
            if (s.kind == Step::Main) {
                main_seen = true;
                EXPECT_EQ(s.value & cpu::kModeMask, cpu::kSystem) << "main entered in " << cpu::mode_name(s.value) << " mode";
                EXPECT_TRUE(s.value & cpu::kIBit) << "main entered with IRQ enabled";
                EXPECT_TRUE(s.value & cpu::kFBit) << "main entered with FIQ enabled";
                EXPECT_FALSE(s.value & cpu::kTBit) << "main entered in Thumb state";
            } else if (s.kind == Step::LastInitStep) {
                last_seen = true;
                EXPECT_TRUE(main_seen);
                EXPECT_TRUE(s.value & cpu::kIBit) << "IRQ enabled before init_varnex's last step";
                if (tested) {
                    EXPECT_TRUE(s.irq_requested) << "nothing was requested: an early enable would not show";
                }
            } else {
                EXPECT_NE(s.value, kIrqVector) << "an interrupt taken before init_varnex's last step";
            }
        }
        EXPECT_TRUE(last_seen) << "init_varnex never came to its last step";
    }
    EXPECT_GT(starts, under_test) << "the start under test never came";
}

// Software interrupts halt instead (Supervisor mode, see test_emulator).
INSTANTIATE_TEST_SUITE_P(Image, Start,
                         ::testing::Values(StartCase{"power_up", std::nullopt, cpu::kSupervisor},
                                           StartCase{"undef", emu::Inject::Undef, cpu::kUndefined},
                                           StartCase{"pabort", emu::Inject::PAbort, cpu::kAbort},
                                           StartCase{"dabort", emu::Inject::DAbort, cpu::kAbort},
                                           // Through the default vector to UNDEF_Routine, in IRQ mode.
                                           StartCase{"spurious_irq", emu::Inject::SpuriousIrq, cpu::kIrq}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the console's input after a restart ---------------------------------------

struct InServiceCase {
    const char *name;
    std::vector<emu::Inject> kinds;  // 100 ms apart, the first at 50 ms
    bool in_console_interrupt;       // the first made inside the console's receive interrupt instead
};

using AfterRestart = OnTheImage<InServiceCase>;
void PrintTo(const InServiceCase &c, std::ostream *os) { *os << c.name; }

// No exception handler ends the interrupt it cut short, so the restart comes
// with it still in service; the start-up must end it. Then every restart
// comes, and the console's input typed after the last one reaches the ring.
TEST_P(AfterRestart, EveryRestartComesAndConsoleInputIsTakenIn)
{
    const InServiceCase &c = GetParam();
    const std::string early = "typed before the exception", late = "typed after the restart";
    const sim::Picos typed_early = sim::ms(30);
    sim::Picos first = sim::ms(50);
    if (c.in_console_interrupt) {
        // The same run up to there: when the console's routine is entered.
        ImageRun marked({}, {emu::load_image(kImage, emu::Emulator::kFlashSize).function("uart0ISR")});
        marked.term.send(early, typed_early);
        marked.run_until(sim::ms(100));
        auto in_isr = std::find_if(marked.steps.begin(), marked.steps.end(), [](const Step &s) { return s.kind == Step::Other; });
        ASSERT_NE(in_isr, marked.steps.end()) << "the console's receive interrupt never came";
        EXPECT_EQ(in_isr->value & cpu::kModeMask, cpu::kIrq);
        first = in_isr->at;
    }
    std::vector<emu::Injection> inject;
    for (std::size_t k = 0; k < c.kinds.size(); ++k) inject.push_back({c.kinds[k], first + k * sim::ms(100)});
    const sim::Picos last = inject.back().at;
    ImageRun r(inject);
    if (c.in_console_interrupt) r.term.send(early, typed_early);
    r.term.send(late, last + sim::ms(100));
    r.run_until(last + sim::ms(200));

    if (c.in_console_interrupt) {
        auto cut = std::find_if(r.steps.begin(), r.steps.end(), [&](const Step &s) {
            return s.kind == Step::Exception && s.value != kIrqVector && s.at >= first;
        });
        ASSERT_NE(cut, r.steps.end());
        ASSERT_NE(cut, r.steps.begin());
        EXPECT_EQ(std::prev(cut)->kind, Step::Exception);
        EXPECT_EQ(std::prev(cut)->value, kIrqVector) << "not made inside the console's routine";
    }
    EXPECT_EQ(r.count(Step::Reset), 1 + c.kinds.size()) << "power-up and a restart per exception";
    const std::string ring = r.ring();
    EXPECT_TRUE(ring.ends_with(late)) << "the ring holds \"" << ring << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Image, AfterRestart,
    ::testing::Values(
        // The default vector's priority left in service.
        InServiceCase{"spurious_irq", {emu::Inject::SpuriousIrq}, false},
        // And, behind it, a second request without a slot.
        InServiceCase{"spurious_irq_twice", {emu::Inject::SpuriousIrq, emu::Inject::SpuriousIrq}, false},
        // The console's own priority left in service.
        InServiceCase{"undef_in_console_interrupt", {emu::Inject::Undef}, true},
        InServiceCase{"dabort_in_console_interrupt", {emu::Inject::DAbort}, true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
