// The emulator as a debugger sees it: breakpoints and watchpoints kept
// beside the core (never written into flash), single steps, Ctrl-C, and the
// registers and memory behind the GDB server. The emulator asks it between
// instructions whether to stop; while it serves the debugger the emulator
// does not run, so no event, interrupt or edge moves.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gdb_server.h"

namespace emu {

class Emulator;

class DebugPort : public DebugTarget {
public:
    // wait: serve the debugger before the first instruction; otherwise run
    // at once and let one attach later.
    DebugPort(Emulator &emu, GdbServer &server, bool wait);

    // Before the instruction at addr is counted or run: true if the run
    // must stop here for the debugger (it then serves it from serve()).
    bool stop_here(std::uint32_t addr);
    // A load or store the core made (RAM or a peripheral register).
    void access(bool write, std::uint32_t addr, unsigned size);
    // The run has stopped for the debugger: serve it until it resumes.
    GdbServer::Resume serve();
    // Before the first instruction, when asked to wait for a debugger.
    GdbServer::Resume first_stop();
    // Jumping over a poll loop's passes would pass over something the
    // debugger waits for: a step, a breakpoint in the loop. (A watched
    // load the loop makes is told apart in watches_load.)
    bool holds_warp(std::uint32_t head, std::uint32_t tail) const;
    // A load there would hit a read or access watchpoint.
    bool watches_load(std::uint32_t addr, unsigned size) const;
    // Watchpoints held at once: each costs a look at every load or store
    // the core makes, so their number is bounded.
    static constexpr std::size_t kMaxWatchpoints = 16;
    bool attached() const { return server_.attached(); }

    // DebugTarget
    std::array<std::uint32_t, 17> registers() override;
    void set_register(unsigned n, std::uint32_t value) override;
    bool read_memory(std::uint32_t addr, std::span<std::uint8_t> out) override;
    bool write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) override;
    bool add_breakpoint(std::uint32_t addr) override;
    bool remove_breakpoint(std::uint32_t addr) override;
    std::string add_watchpoint(Watch kind, std::uint32_t addr, std::uint32_t length) override;
    bool remove_watchpoint(Watch kind, std::uint32_t addr, std::uint32_t length) override;
    std::string monitor(const std::string &command) override;

private:
    struct Watchpoint {
        Watch kind;
        std::uint32_t addr, length;
        std::optional<std::size_t> hook;  // the core's hook on the range's memory (peripherals are seen apart)
    };
    GdbServer::Resume after(GdbServer::Resume r);
    void forget_all();

    Emulator &emu_;
    GdbServer &server_;
    bool wait_;
    std::set<std::uint32_t> breakpoints_;
    std::vector<Watchpoint> watchpoints_;
    bool stepping_ = false, stepped_ = false;
    bool resumed_ = false;  // the first instruction after a resume runs whatever stands there
    std::optional<StopEvent> hit_;  // a watchpoint hit, told at the next instruction
    StopEvent why_;
    unsigned poll_countdown_ = 1;
};

}  // namespace emu
