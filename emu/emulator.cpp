// The core and its run loop: Unicorn set up on the chip's memory map, the
// hook between two instructions with the steps it takes each time (kept
// here, inline, so that the hook stays one function), and the bus seen
// through memory-mapped I/O. The rarer work is in the rooms beside it:
// exceptions.cpp, poll_skipper.cpp, fault_messages.cpp, call_probe.cpp,
// stacks.cpp and debug_seam.cpp.
#include "emulator_internal.h"

#include <algorithm>

#include "load_span.h"
#include "chip/vector_checksum.h"

namespace emu {

namespace {

constexpr std::uint32_t kBranchToSelf = 0xEAFFFFFE;  // b .
constexpr std::uint32_t kStackGuard = 16;  // bytes above the zero-initialised data

using Region = Emulator::IoRegion;

// An instruction whose cost is its table cycles however it goes, that
// neither branches nor touches the status register: the one after it may
// take the short path of the hook.
bool plain(const CodeWord &c)
{
    using arm::Kind;
    const InsnInfo &i = c.cost;
    if (i.branch || i.may_write_pc || i.may_change_cpsr || i.mul_rs >= 0) return false;
    if (i.conditional && i.cycles != 1) return false;
    switch (c.insn.kind) {
    case Kind::DataProcessing:
    case Kind::Transfer:
    case Kind::HalfwordTransfer:
    case Kind::BlockTransfer:
    case Kind::Swap:
    case Kind::StatusRead:
        return true;
    default:
        return false;  // undefined forms, SWI, status writes: their own way out of the hook
    }
}

void code_hook(uc_engine *, std::uint64_t addr, std::uint32_t, void *user)
{
    static_cast<Emulator *>(user)->on_code(static_cast<std::uint32_t>(addr));
}

std::uint64_t mmio_read(uc_engine *, std::uint64_t off, unsigned size, void *user)
{
    auto *r = static_cast<Region *>(user);
    return r->emu->on_mmio_read(r->base + static_cast<std::uint32_t>(off), size);
}

void mmio_write(uc_engine *, std::uint64_t off, unsigned size, std::uint64_t value, void *user)
{
    auto *r = static_cast<Region *>(user);
    r->emu->on_mmio_write(r->base + static_cast<std::uint32_t>(off), size, value);
}

bool bad_access_hook(uc_engine *, uc_mem_type type, std::uint64_t addr, int size, std::int64_t value, void *user)
{
    return static_cast<Emulator *>(user)->on_bad_access(type, static_cast<std::uint32_t>(addr), size, value);
}

void interrupt_hook(uc_engine *, std::uint32_t intno, void *user) { static_cast<Emulator *>(user)->on_interrupt(intno); }

void guard_hook(uc_engine *, uc_mem_type, std::uint64_t addr, int, std::int64_t, void *user)
{
    static_cast<Emulator *>(user)->on_stack_guard(static_cast<std::uint32_t>(addr));
}

}  // namespace

Emulator::Emulator(sim::Chip &chip, FlashImage image, Options options)
    : chip_(chip),
      flash_size_(chip.part().flash_bytes),
      ram_size_(chip.part().ram_bytes),
      image_(std::move(image)),
      options_(std::move(options)),
      mem_(chip.scb.mem_timing()),
      stop_(chip.clock)
{
    if (image_.bytes.size() < image::kVectorBytes) throw std::runtime_error("the image is too short for a vector table");
    if (image_.bytes.size() > flash_size_) {
        throw std::runtime_error("the image holds " + std::to_string(image_.bytes.size()) + " bytes of flash; the " +
                                 std::string(chip.part().name) + " has " + std::to_string(flash_size_ / 1024) + " KB");
    }
    if (std::uint32_t sum = image::vector_sum(image_.bytes); sum != 0) {
        throw std::runtime_error("the boot loader does not start this image: its vector words add up to " + sim::hex32(sum) +
                                 ", not 0 (vecsum --fix sets the word at 0x14)");
    }
    check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_), "open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_TI925T), "CPU model");
    check(uc_mem_map(uc_, 0, flash_size_, UC_PROT_READ | UC_PROT_EXEC), "map flash");
    std::vector<std::uint8_t> flash(flash_size_, 0xFF);
    std::copy(image_.bytes.begin(), image_.bytes.end(), flash.begin());
    image_.bytes = flash;
    check(uc_mem_write(uc_, 0, flash.data(), flash.size()), "load flash");
    check(uc_mem_map(uc_, kRamBase, ram_size_, UC_PROT_ALL), "map RAM");
    std::vector<std::uint32_t> pattern(ram_size_ / 4, kRamPattern);
    check(uc_mem_write(uc_, kRamBase, pattern.data(), ram_size_), "fill RAM");

    check(uc_mmio_map(uc_, sim::block_base::kVpbBase, sim::block_base::kVpbSize, mmio_read, &apb_, mmio_write, &apb_), "map peripherals");
    check(uc_mmio_map(uc_, sim::block_base::kVic, sim::block_base::kVicSize, mmio_read, &vic_, mmio_write, &vic_), "map VIC");

    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(code_hook), this, 1, 0), "code hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void *>(interrupt_hook), this, 1, 0), "interrupt hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT, reinterpret_cast<void *>(bad_access_hook), this,
                      1, 0),
          "memory hook");
    // Those who look at single instructions get every instruction's hook.
    straight_line_allowed_ = !options_.debugger && options_.marks.empty() && options_.timed_functions.empty();
    if (options_.debugger) debug_ = std::make_unique<DebugPort>(*this, *options_.debugger, options_.debugger_waits);
    if (auto stack_end = image_.symbol("_stack_end"); stack_end && *stack_end > kRamBase + ram_size_) {
        std::fprintf(stderr, "emulator: the image's stacks reach up to %s, beyond the %s's %u KB of RAM (up to %s): "
                             "it is linked for a larger part\n",
                     sim::hex32(*stack_end).c_str(), std::string(chip.part().name).c_str(), ram_size_ / 1024,
                     sim::hex32(kRamBase + ram_size_ - 1).c_str());
    }
    if (auto bss_end = image_.symbol("_bss_end")) {
        check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(guard_hook), this, *bss_end,
                          *bss_end + kStackGuard - 1),
              "stack guard");
    }
    flash_code_.resize(flash_size_ / 4);
    flash_facts_.resize(flash_size_ / 4);
    for (std::uint32_t a = 0; a < flash_size_; a += 4) decode_flash_word(a);
    heads_.assign(flash_size_ / 4, 0);
    head_cycles_.assign(flash_size_ / 4, 0);
    pass_in_.code = flash_code_;
    pass_in_.load = [this](std::uint32_t a, unsigned size, std::uint64_t off) { return pass_load(a, size, off); };
    pass_in_.mem = &pass_mem_;
    pass_in_.flash_bytes = flash_size_;
    if (!options_.timed_functions.empty()) {
        timed_.assign(flash_size_ / 4, false);
        for (std::uint32_t f : options_.timed_functions) {
            if (f + 4 > flash_size_ || (f & 3)) throw std::runtime_error("emulator: cannot time a function at " + sim::hex32(f));
            timed_[f / 4] = true;
        }
    }
    if (!options_.marks.empty()) {
        marked_.assign(flash_size_ / 4, false);
        for (std::uint32_t a : options_.marks) {
            if (a + 4 > flash_size_ || (a & 3)) throw std::runtime_error("emulator: cannot mark code at " + sim::hex32(a));
            marked_[a / 4] = true;
        }
    }
    cpsr_ = sim::cpu::kSupervisor | kIBit | kFBit;  // reset: IRQ and FIQ masked
    set_reg(UC_ARM_REG_CPSR, cpsr_);
}

Emulator::~Emulator()
{
    if (uc_) uc_close(uc_);
}

std::uint32_t Emulator::reg(int r) const
{
    std::uint32_t v = 0;
    uc_reg_read(uc_, r, &v);
    return v;
}

void Emulator::set_reg(int r, std::uint32_t v) { uc_reg_write(uc_, r, &v); }

std::uint32_t Emulator::word_at(std::uint32_t addr) const
{
    if (addr + 4 <= flash_size_) return image::word_at(image_.bytes, addr);
    std::uint32_t w = 0;
    uc_mem_read(uc_, addr, &w, 4);
    return w;
}

void Emulator::decode_flash_word(std::uint32_t addr)
{
    flash_code_[addr / 4] = CodeWord::of(word_at(addr));
    flash_facts_[addr / 4] = facts_of(addr, flash_code_[addr / 4]);
}

const Emulator::Decoded &Emulator::decoded_in_ram(std::uint32_t addr)
{
    ram_code_ = CodeWord::of(word_at(addr));  // code in RAM is decoded each time
    ram_facts_ = facts_of(addr, ram_code_);
    return ram_code_;
}

Emulator::HookFacts Emulator::facts_of(std::uint32_t addr, const Decoded &d) const
{
    const InsnInfo &i = d.cost;
    HookFacts f;
    f.halt = d.word() == kBranchToSelf;
    f.straight = addr + 8 <= flash_size_ && plain(d);
    // The flags are looked at only where they change what the instruction
    // costs: a failed condition costs 1, as does an executed one-cycle
    // instruction.
    const bool cost_depends = i.cycles != 1 || i.mul_rs >= 0 || i.may_write_pc;
    f.reads_flags = i.conditional && !i.branch && cost_depends;
    if (reads_memory(d.insn)) {
        LoadSpan span;
        if (!fixed_load_span(d.insn, addr, span)) {
            f.load = HookFacts::Load::Registers;
        } else if (span.words && span.addr < flash_size_) {
            f.load = HookFacts::Load::Flash;
            f.load_addr = span.addr;
            f.load_words = span.words;
        }
    }
    return f;
}

void Emulator::end_run(RunState state, std::string why)
{
    state_ = state;
    end_reason_ = std::move(why);
    uc_emu_stop(uc_);
}

void Emulator::step_in_stretch(std::uint32_t addr)
{
    current_pc_ = addr;
    ++instructions_;
    const HookFacts &f = flash_facts_[addr / 4];
    if (detect_halt(f)) return;
    remember(addr, flash_code_[addr / 4], f);
    fast_next_ = f.straight ? addr + 4 : kNoFast;
}

void Emulator::on_code(std::uint32_t addr)
{
    std::optional<std::uint32_t> loop_tail;
    if (addr == fast_next_ && prev_valid_) {
        // Straight on from a plain instruction (arm_straight_line): it costs
        // its table cycles, and until the horizon nothing the whole path
        // looks at can have changed.
        charge(prev_addr_, prev_.cycles);
        if (chip_.clock.cycles() < fast_horizon_ && chip_.clock.changes() == fast_changes_) {
            step_in_stretch(addr);
            return;
        }
        fast_next_ = kNoFast;  // charged; the rest as on the whole path
    } else {
        fast_next_ = kNoFast;
        const std::uint32_t cpsr_before = cpsr_;
        loop_tail = charge_previous(addr);
        // After a branch or any other instruction whose cost or successor
        // needed working out: within the stretch, the checks still answer
        // as they did where it began, unless it moved the status register
        // or came back to a loop head the poll skipper may jump over.
        if (stretch_ && prev_valid_ && cpsr_ == cpsr_before && addr + 4 <= flash_size_ &&
            chip_.clock.cycles() < fast_horizon_ && chip_.clock.changes() == fast_changes_ &&
            !(loop_tail && warp_ && heads_[addr / 4] != kHeadOff)) {
            step_in_stretch(addr);
            return;
        }
    }
    stretch_ = false;
    if (finish_calls(addr)) return;
    if (debug_ && debug_stop(addr)) return;
    current_pc_ = addr;
    ++instructions_;
    if (poll_stop_rule() || make_due_injection(addr) || take_interrupt(addr)) return;
    const Decoded &d = decoded(addr);
    const HookFacts &f = addr + 4 <= flash_size_ ? flash_facts_[addr / 4] : ram_facts_;
    if (detect_halt(f)) return;
    if (!marked_.empty() && addr + 4 <= flash_size_ && marked_[addr / 4] && options_.on_mark) {
        options_.on_mark(addr, reg(UC_ARM_REG_CPSR));
    }
    if (loop_tail && warp_) warp(addr, *loop_tail);
    if (!timed_.empty()) open_timed_call(addr);
    remember(addr, d, f);
    arm_straight_line(addr);
}

void Emulator::arm_straight_line(std::uint32_t addr)
{
    if (!straight_line_ || !straight_line_allowed_ || call_return_) return;
    // The checks of the whole path answer as they did here until an event
    // runs, the clock changes speed, the stop rule's deadline or an
    // injection comes, or a bus access (each of which ends the stretch),
    // or the status register or an exception entry unmasks an interrupt.
    stretch_ = true;
    fast_horizon_ = std::min({chip_.clock.next_event_cycle(), stop_.deadline_cycle(), injection_cycle_});
    fast_changes_ = chip_.clock.changes();
    if (addr + 4 <= flash_size_ && flash_facts_[addr / 4].straight) fast_next_ = addr + 4;
}

unsigned Emulator::memory_stalls(std::uint32_t addr, std::uint64_t start)
{
    // The fetch first, then the data in the instruction's second clock at
    // the earliest (as MemTiming::block charges a block).
    unsigned s = addr + 4 <= flash_size_ ? mem_.fetch(addr, start) : 0;
    if (prev_flash_words_ && prev_passed_) s += mem_.flash_reads(prev_flash_addr_, prev_flash_words_, start + s + 1);
    s += bus_stall_;
    bus_stall_ = 0;
    return s;
}

void Emulator::charge(std::uint32_t addr, unsigned cycles)
{
    chip_.clock.advance(cycles + memory_stalls(addr, chip_.clock.cycles()));
}

std::optional<std::uint32_t> Emulator::charge_previous(std::uint32_t addr)
{
    if (!prev_valid_) {
        bus_stall_ = 0;
        return std::nullopt;
    }
    const bool moved = addr != prev_addr_ + 4;
    unsigned c;
    if (prev_.branch) c = moved ? 3 : 1;
    else if (!prev_passed_) c = 1;
    else c = prev_.cycles + prev_m_ + (prev_.may_write_pc ? 2 : 0);
    charge(prev_addr_, c);
    if (prev_.may_change_cpsr) cpsr_ = reg(UC_ARM_REG_CPSR);
    if (prev_.branch && moved && addr < prev_addr_) return prev_addr_;
    return std::nullopt;
}

bool Emulator::finish_calls(std::uint32_t addr)
{
    if (call_return_ && addr == *call_return_) {
        state_ = RunState::CallReturned;
        prev_valid_ = false;
        uc_emu_stop(uc_);
        return true;
    }
    if (!open_calls_.empty() && addr == open_calls_.back().return_to && reg(UC_ARM_REG_SP) == open_calls_.back().sp) {
        CallTiming t = open_calls_.back().timing;
        open_calls_.pop_back();
        t.cycles = chip_.clock.cycles() - t.entry_cycle;
        t.result = reg(UC_ARM_REG_R0);
        if (options_.on_return) options_.on_return(t);
    }
    return false;
}

bool Emulator::poll_stop_rule()
{
    if (!(stop_.due() && stop_.ask())) return false;
    prev_valid_ = false;
    end_run(RunState::Stopped, "stopped");
    return true;
}

bool Emulator::make_due_injection(std::uint32_t addr)
{
    if (injection_seen_ != chip_.clock.changes()) {
        injection_seen_ = chip_.clock.changes();
        injection_cycle_ = next_injection_ < options_.inject.size()
                               ? chip_.clock.cycle_at(options_.inject[next_injection_].at)
                               : UINT64_MAX;
    }
    return chip_.clock.cycles() >= injection_cycle_ && inject_next(addr);
}

bool Emulator::irq_line()
{
    if (lines_seen_changes_ != chip_.clock.changes() || lines_seen_moves_ != chip_.line_moves()) {
        lines_seen_changes_ = chip_.clock.changes();
        lines_seen_moves_ = chip_.line_moves();
        irq_cached_ = chip_.vic.irq_line();
        fiq_cached_ = chip_.vic.fiq_line();
    }
    return irq_cached_;
}

bool Emulator::take_interrupt(std::uint32_t addr)
{
    // Taken between instructions, LR the next one plus 4.
    const bool irq = irq_line();
    if (!(cpsr_ & kFBit) && fiq_cached_) {
        enter(Vector::Fiq, addr + 4);
        return true;
    }
    if (!(cpsr_ & kIBit) && irq) {
        enter(Vector::Irq, addr + 4);
        return true;
    }
    return false;
}

bool Emulator::debug_stop(std::uint32_t addr)
{
    if (!debug_->stop_here(addr)) return false;
    // Stopped before this instruction is counted or run; it runs when the
    // debugger lets go, without a second charge for the one before.
    state_ = RunState::Debugging;
    prev_valid_ = false;
    uc_emu_stop(uc_);
    return true;
}

bool Emulator::detect_halt(const HookFacts &f)
{
    if (!f.halt || !(cpsr_ & kIBit)) return false;
    halt();
    return true;
}

void Emulator::halt()
{
    prev_valid_ = false;
    end_run(RunState::Halted, std::string("firmware halted in ") + sim::cpu::mode_name(cpsr_) + " mode with IRQ masked");
}

void Emulator::remember(std::uint32_t addr, const Decoded &d, const HookFacts &f)
{
    const InsnInfo &i = d.cost;
    prev_ = i;
    prev_addr_ = addr;
    prev_valid_ = true;
    prev_passed_ = !f.reads_flags || condition_passes(d.insn.cond, reg(UC_ARM_REG_CPSR));
    prev_m_ = 0;
    if (i.mul_rs >= 0 && prev_passed_) {
        int r = i.mul_rs <= 12 ? UC_ARM_REG_R0 + i.mul_rs : i.mul_rs == 13 ? UC_ARM_REG_SP : UC_ARM_REG_LR;
        prev_m_ = multiply_m(reg(r), i.mul_unsigned);
    }
    prev_flash_words_ = 0;
    if (f.load == HookFacts::Load::Flash) {
        prev_flash_addr_ = f.load_addr;
        prev_flash_words_ = f.load_words;
    } else if (f.load == HookFacts::Load::Registers) {
        const LoadSpan span = load_span(d.insn, addr, [this](unsigned r) {
            return reg(r <= 12 ? UC_ARM_REG_R0 + static_cast<int>(r) : r == 13 ? UC_ARM_REG_SP : UC_ARM_REG_LR);
        });
        if (span.words && span.addr < flash_size_) {
            prev_flash_addr_ = span.addr;
            prev_flash_words_ = span.words;
        }
    }
}

std::uint64_t Emulator::on_mmio_read(std::uint32_t addr, unsigned size)
{
    fast_next_ = kNoFast;
    stretch_ = false;
    if (debug_) debug_->access(false, addr, size);
    bus_stall_ += mem_.bus_access(addr);
    std::uint32_t v = 0;
    std::optional<sim::BusFault> refused;
    try {
        refused = chip_.try_read32(addr & ~3u, v);
    } catch (const sim::BusError &e) {  // a block's own complaint
        data_abort([&] { return std::string(e.what()); });
        return 0;
    }
    if (refused) {
        data_abort([&] { return refused->message(); });
        return 0;
    }
    if (size < 4) v = (v >> (8 * (addr & 3))) & ((1u << (8 * size)) - 1);
    return v;
}

void Emulator::on_mmio_write(std::uint32_t addr, unsigned size, std::uint64_t value)
{
    fast_next_ = kNoFast;
    stretch_ = false;
    if (debug_) debug_->access(true, addr, size);
    bus_stall_ += mem_.bus_access(addr);
    if (size != 4 || (addr & 3)) {
        data_abort([&] {
            return std::to_string(size) + "-byte write to the peripheral register at " + sim::hex32(addr) +
                   " (the model takes whole words)";
        });
        return;
    }
    std::optional<sim::BusFault> refused;
    try {
        refused = chip_.try_write32(addr, static_cast<std::uint32_t>(value));
    } catch (const sim::BusError &e) {
        data_abort([&] { return std::string(e.what()); });
        return;
    }
    if (refused) data_abort([&] { return refused->message(); });
}

std::string Emulator::run(const sim::StopRule &stop)
{
    stop_.set(stop);
    lines_seen_changes_ = injection_seen_ = UINT64_MAX;  // the chip may have been touched since
    fast_next_ = kNoFast;
    stretch_ = false;
    if (state_ == RunState::Stopped) state_ = RunState::Running;
    if (debug_ && !started_) {
        started_ = true;
        serve_debugger(debug_->first_stop());
        resume_pc_ = reg(UC_ARM_REG_PC);
    }
    drive(resume_pc_);
    resume_pc_ = reg(UC_ARM_REG_PC);
    stop_.clear();
    fault_messages_.finish();
    return end_reason_;
}

void Emulator::drive(std::uint32_t pc)
{
    while (state_ == RunState::Running) {
        uc_err e = uc_emu_start(uc_, pc, 0xFFFFFFFFu, 0, 0);
        if (state_ == RunState::Debugging) {
            // Nothing runs while the debugger holds the target: the clock,
            // the events and the lines stand still.
            serve_debugger(debug_->serve());
            pc = reg(UC_ARM_REG_PC);
            continue;
        }
        if (state_ != RunState::Running) break;
        if (pending_) {
            auto [v, lr] = *pending_;
            pending_.reset();
            enter(v, lr);
        } else if (e == UC_ERR_INSN_INVALID) {
            std::uint32_t at = reg(UC_ARM_REG_PC);
            chip_.clock.advance(1);  // the trap's I cycle; the entry adds its 2S + N
            enter(Vector::Undef, at + 4);
        } else if (e != UC_ERR_OK) {
            throw std::runtime_error(std::string("emulator stopped at ") + sim::hex32(reg(UC_ARM_REG_PC)) + ": " +
                                     uc_strerror(e));
        }
        pc = reg(UC_ARM_REG_PC);
    }
}

}  // namespace emu
