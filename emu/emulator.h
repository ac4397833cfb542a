// Runs the real flash image on an emulated ARMv4T core (Unicorn), wired to
// the same simulated chip the host build uses: the flash of the chip's part
// at 0 (read and execute; 32 KB on the default part), its RAM at 0x40000000
// (8 KB; nothing is mapped past it, so an access beyond is a data abort),
// and the peripheral ranges as memory-mapped I/O into sim::Chip.
//
// Time comes from the instructions executed, through the ARM7TDMI cycle
// table at the chip's clock. The emulator makes the exception entries
// itself, as the architecture defines them: IRQ (VIC line, CPSR I clear),
// FIQ (modelled, never routed), undefined instruction, SWI, prefetch and
// data aborts. Before reset the RAM is filled with a pattern, so the
// deepest use of every stack can be reported at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chip/chip.h"
#include "cycles.h"
#include "debug_port.h"
#include "elf_image.h"
#include "inject.h"
#include "pass_eval.h"
#include "chip/stop_rule.h"
#include "trace/message_summary.h"

struct uc_struct;

namespace emu {

struct Injection {
    Inject kind;
    sim::Picos at;
};

// One call of a timed function: from its first instruction to its return,
// in CPU cycles (interrupts taken meanwhile included).
struct CallTiming {
    std::uint32_t function;     // its address
    std::uint64_t entry_cycle;  // the clock's cycle count at its first instruction
    std::uint64_t cycles;
    std::uint32_t args[4];      // r0..r3 on entry
    std::uint32_t result;       // r0 on return
};

struct StackUse {
    std::string mode;
    std::uint32_t top, size, deepest;  // bytes
};

// The instruction that made a fault, for the line that sums up a second of
// them: kept as numbers, made into text only when that line is told.
struct FaultSite {
    std::uint32_t pc = 0, word = 0;
    std::string text() const;  // "by the instruction at PC (WORD)"
};

class Emulator {
public:
    // The largest flash of the family's parts: what an image file is read
    // against before it meets a chip (load_image).
    static constexpr std::uint32_t kFlashSize = kChipFlashSize;
    static constexpr std::uint32_t kRamBase = sim::kRamBase;
    static constexpr std::uint32_t kRamPattern = 0xA5A5A5A5;

    struct Options {
        bool strict = false;  // end the run at a memory fault or a stack overrun
        std::vector<Injection> inject;
        // Every exception entry the emulator makes: its vector and LR.
        std::function<void(std::uint32_t vector, std::uint32_t lr)> on_exception;
        // Functions (entry addresses in flash) whose every call is timed and
        // handed to on_return when it returns to its caller.
        std::vector<std::uint32_t> timed_functions;
        std::function<void(const CallTiming &)> on_return;
        // Code addresses (in flash) at which on_mark is called each time the
        // instruction there is about to run, after any exception entry made
        // before it, with the status register it runs under.
        std::vector<std::uint32_t> marks;
        std::function<void(std::uint32_t addr, std::uint32_t cpsr)> on_mark;
        // A debugger's server: the run stops for it at breakpoints,
        // watchpoints, steps and Ctrl-C, and waits for one before the first
        // instruction when debugger_waits.
        GdbServer *debugger = nullptr;
        bool debugger_waits = true;
    };

    // Boots as the chip's boot loader does: only an image whose vector words
    // add up to zero starts, and only one that fits the part's flash
    // (std::runtime_error otherwise).
    Emulator(sim::Chip &chip, FlashImage image, Options options);
    ~Emulator();
    Emulator(const Emulator &) = delete;
    Emulator &operator=(const Emulator &) = delete;

    // Runs from reset (or, called again, on from where it stopped) until
    // the stop rule answers true (asked after events and at its deadline),
    // the firmware halts for good, or a fault ends the run in strict mode.
    // Returns why it ended.
    std::string run(const sim::StopRule &stop);

    // Off: every pass of every poll loop is executed (for comparisons). On,
    // the passes of a poll loop that leave the processor as they found it
    // are counted instead, up to the next moment anything can change: the
    // same instructions, cycles and bus reads, in no time.
    // Off also makes every instruction take the whole hook (see
    // set_straight_line).
    void set_warp(bool on)
    {
        warp_ = on;
        straight_line_ = on;
    }
    // On (with warp, the default), an instruction in flash is charged
    // without the checks that nothing since the last one checked can have
    // changed: an event, a bus access, the stop rule's deadline, an
    // injection, the status register. After a plain instruction only the
    // table cycles are charged; after any other, its cost is worked out as
    // on the whole path, and a loop head the poll skipper may jump over
    // takes the whole path. The same instructions, cycles and accesses as
    // with every check made (off), only fewer questions asked. Never with a
    // debugger, marks, timed functions or during call().
    void set_straight_line(bool on) { straight_line_ = on; }
    // Passes counted rather than executed so far.
    std::uint64_t passes_skipped() const { return passes_skipped_; }
    std::uint64_t instructions_skipped() const { return instructions_skipped_; }
    std::uint64_t evaluations() const { return evaluations_; }

    // Calls the function at `function` from where the last run() stopped:
    // word arguments in r0..r3 and the rest on the stack below the current
    // one, as the procedure call standard passes them. It runs, taking
    // interrupts as the status register allows, until it returns; then the
    // registers are put back, so run() goes on as if nothing had happened
    // (memory the function wrote stays written). std::runtime_error if the
    // run ends some other way.
    CallTiming call(std::uint32_t function, std::span<const std::uint32_t> args);
    std::uint64_t cycles() const { return chip_.clock.cycles(); }
    // The memory the chip's part has, as mapped.
    std::uint32_t flash_size() const { return flash_size_; }
    std::uint32_t ram_size() const { return ram_size_; }

    // Set when the run ended on a fault (strict mode) or a stack overrun.
    bool failed() const { return state_ == RunState::Faulted; }
    // The debugger ended the run (its kill).
    bool killed() const { return killed_; }
    std::vector<StackUse> stack_use() const;
    std::uint64_t instructions() const { return instructions_; }
    std::uint32_t read_word(std::uint32_t addr) const;

    // The I/O ranges, as the C callbacks see them.
    struct IoRegion {
        Emulator *emu;
        std::uint32_t base;
    };

    // Hooks, public for the C callbacks only.
    // Between two instructions, in this order: charge the one before, see
    // calls returning, ask the stop rule, inject, take interrupts, see a
    // halt, jump over idle passes at a loop head, note what the one about
    // to execute will cost.
    void on_code(std::uint32_t addr);
    std::uint64_t on_mmio_read(std::uint32_t addr, unsigned size);
    void on_mmio_write(std::uint32_t addr, unsigned size, std::uint64_t value);
    bool on_bad_access(int type, std::uint32_t addr, int size, std::int64_t value);
    void on_interrupt(std::uint32_t intno);
    void on_stack_guard(std::uint32_t addr);
    void on_watched(bool write, std::uint32_t addr, unsigned size);

private:
    // Whether the run goes on and, once it does not, why. Control flow
    // looks at this; the reason's text is only for run() to return.
    enum class RunState {
        Running,
        Stopped,       // the stop rule answered true
        Halted,        // a branch to itself with IRQ masked
        Faulted,       // a fault in strict mode, a stack overrun, an exception the core should not raise
        CallReturned,  // call(): the function reached the return address it was given
        Debugging,     // stopped for the debugger, which is served before the run goes on
    };
    void end_run(RunState state, std::string why);  // and asks the core to stop

    // The steps of on_code, inline so that the hook stays one function. Each
    // that can end the instruction's turn says so by returning true: the run
    // ended, or an exception entry moved the PC. charge_previous gives the
    // backward branch's address when the one before took it to here.
    inline std::optional<std::uint32_t> charge_previous(std::uint32_t addr);
    // Every executed instruction's cycles reach the clock here, once, with
    // the address it was fetched from, before the next one begins (both
    // paths of on_code): where a memory timing model adds the fetch's wait
    // states. Bus accesses to the peripherals meet it in on_mmio_read and
    // on_mmio_write, at the exact cycle, and end the straight stretch.
    inline void charge(std::uint32_t addr, unsigned cycles);
    inline bool finish_calls(std::uint32_t addr);
    inline bool poll_stop_rule();
    inline bool make_due_injection(std::uint32_t addr);
    bool inject_next(std::uint32_t addr);  // the rare part, kept out of the hook
    inline bool take_interrupt(std::uint32_t addr);
    using Decoded = CodeWord;
    // What the hook asks of a code word at its address, answered once per
    // flash word: whether it halts the core, whether its condition decides
    // its cost (so the flags must be read), what flash it loads (a load
    // through the PC alone reads the same words each time; any other needs
    // the registers), and whether the one after it may take the short path.
    struct HookFacts {
        enum class Load : std::uint8_t { None, Flash, Registers };
        Load load = Load::None;
        std::uint8_t load_words = 0;  // Load::Flash: from load_addr on
        bool reads_flags = false;
        bool halt = false;      // b .
        bool straight = false;  // plain, and the next word is flash too
        std::uint32_t load_addr = 0;
    };
    HookFacts facts_of(std::uint32_t addr, const Decoded &d) const;
    inline bool detect_halt(const HookFacts &f);
    [[gnu::noinline]] void halt();  // the rare part, kept out of the hook
    inline void remember(std::uint32_t addr, const Decoded &d, const HookFacts &f);
    // The rest of an instruction's turn on the short paths of on_code: the
    // checks of the whole path are known to answer as they did.
    inline void step_in_stretch(std::uint32_t addr);

    enum class Vector : std::uint32_t { Undef = 0x04, Swi = 0x08, PAbort = 0x0C, DAbort = 0x10, Irq = 0x18, Fiq = 0x1C };
    void enter(Vector v, std::uint32_t lr);
    std::uint32_t reg(int r) const;
    void set_reg(int r, std::uint32_t v);
    std::uint32_t word_at(std::uint32_t addr) const;
    // A fault of `kind` ("data abort") by the instruction at pc; `what()`
    // gives its message, made only for the ones told in full.
    void fault(const char *kind, std::uint32_t pc, const auto &what);
    // A data abort by the instruction running: told, and entered once the
    // core has stopped.
    void data_abort(const auto &what);
    bool irq_line();
    // At a loop head, with `tail` the backward branch that came here.
    void warp(std::uint32_t head, std::uint32_t tail);
    // The steps of warp: whether this head may be jumped over at all, the
    // first cycle at which anything can change, the pass worked out (false
    // unless it is idle), how many passes fit, and their effect.
    bool may_warp(std::uint32_t head, std::uint32_t tail) const;
    std::uint64_t warp_bound() const;
    bool evaluate_idle_pass(std::uint32_t head, std::uint32_t tail, PassResult &r);
    std::uint64_t passes_before(std::uint64_t bound, const PassResult &r) const;
    void apply_passes(std::uint32_t tail, PassResult &r, std::uint64_t n);  // r: the first pass, then the last
    // Runs from pc until the run state is no longer Running.
    void drive(std::uint32_t pc);
    void open_timed_call(std::uint32_t addr);

    sim::Chip &chip_;
    const std::uint32_t flash_size_, ram_size_;
    FlashImage image_;
    Options options_;
    uc_struct *uc_ = nullptr;
    // Every flash word, decoded once: flash changes only by a new image.
    std::vector<Decoded> flash_code_;
    std::vector<HookFacts> flash_facts_;
    Decoded ram_code_;
    HookFacts ram_facts_;
    const Decoded &decoded(std::uint32_t addr)
    {
        return addr + 4 <= flash_size_ ? flash_code_[addr / 4] : decoded_in_ram(addr);
    }
    const Decoded &decoded_in_ram(std::uint32_t addr);  // and ram_facts_
    void decode_flash_word(std::uint32_t addr);  // after the word changed: its decoding and facts
    // The straight-line stretch: the address that may take the hook's short
    // path next, and what must hold for it and for any instruction of the
    // stretch (stretch_) to skip the whole path's checks (on_code,
    // arm_straight_line).
    static constexpr std::uint32_t kNoFast = 1;  // no instruction is there
    bool straight_line_ = true, straight_line_allowed_ = true, stretch_ = false;
    std::uint32_t fast_next_ = kNoFast;
    std::uint64_t fast_horizon_ = 0, fast_changes_ = 0;
    void arm_straight_line(std::uint32_t addr);

    // The instruction whose cost is charged when the next one begins.
    bool prev_valid_ = false;
    std::uint32_t prev_addr_ = 0;
    InsnInfo prev_;
    bool prev_passed_ = true;
    unsigned prev_m_ = 0;
    // What the memory system adds to it: the flash words it reads, and the
    // clocks its register accesses took on the peripheral bus.
    std::uint32_t prev_flash_addr_ = 0;
    std::uint8_t prev_flash_words_ = 0;
    unsigned bus_stall_ = 0;
    sim::MemTiming &mem_;
    inline unsigned memory_stalls(std::uint32_t addr, std::uint64_t start);

    std::uint32_t cpsr_ = 0;
    std::uint64_t instructions_ = 0;
    sim::StopCheck stop_;
    std::size_t next_injection_ = 0;
    std::uint64_t injection_cycle_ = UINT64_MAX;  // of the next injection, at the clock's present speed
    std::uint64_t injection_seen_ = UINT64_MAX;   // clock.changes() when it was worked out
    bool warp_ = true;
    std::uint64_t passes_skipped_ = 0, instructions_skipped_ = 0, evaluations_ = 0;
    // The IRQ and FIQ lines change only at events and at the bus accesses
    // the chip counts as line moves.
    std::uint64_t lines_seen_changes_ = UINT64_MAX, lines_seen_moves_ = UINT64_MAX;
    bool irq_cached_ = false, fiq_cached_ = false;
    // Per flash word as a loop head: how often its pass was not idle in a
    // row (kHeadOff: not a poll loop, never evaluated again; kHeadPoll: a
    // pass was idle once, always evaluated).
    static constexpr std::uint8_t kHeadOff = 8, kHeadPoll = 0xFF;
    std::vector<std::uint8_t> heads_;
    std::vector<std::uint16_t> head_cycles_;  // cycles of its last pass worked out
    // The pass being worked out: where its clock starts and what it reads.
    struct WarpFrame {
        std::uint64_t c0 = 0, pass_base = 0;
        sim::Picos t0 = 0;
        bool pins_known = false;
        std::uint32_t pins = 0;
    };
    WarpFrame frame_;
    PassInput pass_in_;
    PassResult pass_result_;  // of the pass being worked out
    sim::MemTiming pass_mem_;  // the memory system's state as the pass being worked out leaves it
    LoadAnswer pass_load(std::uint32_t addr, unsigned size, std::uint64_t cycle_offset);

    RunState state_ = RunState::Running;
    // The debugger's side, when one is configured.
    friend class DebugPort;
    std::unique_ptr<DebugPort> debug_;
    bool started_ = false, killed_ = false;
    inline bool debug_stop(std::uint32_t addr);
    void serve_debugger(GdbServer::Resume r);
    // What a debugger may do beyond registers and memory: load flash, as a
    // flash loader would; start the core again from the reset vector; make
    // an exception happen at the next instruction.
    void load_flash(std::uint32_t addr, std::span<const std::uint8_t> bytes);
    // A hook on [first, last] for the debugger's watchpoints; its handle.
    std::size_t watch_range(std::uint32_t first, std::uint32_t last, bool reads, bool writes);
    void unwatch(std::size_t hook);
    std::string reset_core();
    void inject_now(Inject kind);
    std::string end_reason_;  // what run() returns once state_ is not Running
    // The first few of each kind in full, then a count per simulated second.
    sim::MessageSummary<FaultSite> fault_messages_{"emulator"};
    std::optional<std::pair<Vector, std::uint32_t>> pending_;  // an entry to make after the emulator stops
    std::uint32_t current_pc_ = 0;
    std::uint32_t resume_pc_ = 0;
    IoRegion apb_{this, sim::block_base::kVpbBase}, vic_{this, sim::block_base::kVic};

    // Marked code: a flag per flash word.
    std::vector<bool> marked_;
    // Timed functions: a mark per flash word, and the calls in progress.
    std::vector<bool> timed_;
    struct OpenCall {
        CallTiming timing;
        std::uint32_t return_to, sp;
    };
    std::vector<OpenCall> open_calls_;
    // call(): the return address it planted.
    std::optional<std::uint32_t> call_return_;
};

}  // namespace emu
