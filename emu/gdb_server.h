// A GDB remote serial protocol server for the emulated core, on 127.0.0.1
// only: one debugger at a time, over TCP. It speaks what gdb needs of an
// ARMv4T target (registers r0-r12, sp, lr, pc and cpsr described by a
// target description, memory, continue and step, breakpoints kept by the
// target, watchpoints, Ctrl-C, detach, kill and monitor commands) and turns
// each request into a call on a DebugTarget. It holds no simulation state:
// while it waits for the debugger the target does not run, so simulated
// time stands still.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace emu {

// What a debugger may do to the processor it stopped.
class DebugTarget {
public:
    enum class Watch { Write, Read, Access };

    virtual ~DebugTarget() = default;
    // r0..r15 then cpsr.
    virtual std::array<std::uint32_t, 17> registers() = 0;
    virtual void set_register(unsigned n, std::uint32_t value) = 0;
    // False where nothing is mapped. Writes to flash load it, as a flash
    // loader would.
    virtual bool read_memory(std::uint32_t addr, std::span<std::uint8_t> out) = 0;
    virtual bool write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) = 0;
    virtual bool add_breakpoint(std::uint32_t addr) = 0;
    virtual bool remove_breakpoint(std::uint32_t addr) = 0;
    // Empty when set; otherwise why not, for the debugger's user.
    virtual std::string add_watchpoint(Watch kind, std::uint32_t addr, std::uint32_t length) = 0;
    virtual bool remove_watchpoint(Watch kind, std::uint32_t addr, std::uint32_t length) = 0;
    // A monitor command's answer (text for the debugger's console).
    virtual std::string monitor(const std::string &command) = 0;
};

// The bytes a debugger sends, framed: packets ($data#checksum), the Ctrl-C
// byte between them, acknowledgements and noise passed over. Each byte is
// looked at once and a packet's data is kept only up to the limit, so any
// stream is framed in linear time and bounded memory.
class PacketFramer {
public:
    struct Packet {
        std::string data;  // as sent, escapes in place; empty when too long
        bool checksum_ok = false;
        bool too_long = false;  // more data than the limit
    };

    explicit PacketFramer(std::size_t limit) : limit_(limit) {}
    void feed(const char *bytes, std::size_t n);
    // The oldest whole packet not yet taken.
    std::optional<Packet> next();
    std::size_t waiting() const { return ready_.size(); }
    // A Ctrl-C came between packets since the last call.
    bool take_interrupt();
    void clear();

private:
    enum class State { Between, Data, Check1, Check2 };
    void end_packet(int low_digit);

    std::size_t limit_;
    State state_ = State::Between;
    Packet building_;
    std::size_t length_ = 0;
    unsigned sum_ = 0;
    int check_high_ = 0;
    std::deque<Packet> ready_;
    bool interrupt_ = false;
};

// Why the target stopped, as the debugger is told.
struct StopEvent {
    enum class Kind { Breakpoint, Step, Interrupted, Watch, Exited } kind = Kind::Step;
    DebugTarget::Watch watch = DebugTarget::Watch::Write;
    std::uint32_t address = 0;  // of the watched access
};

class GdbServer {
public:
    // What the debugger asked for when it let the target go.
    enum class Resume { Continue, Step, Detach, Kill };
    // The largest packet taken, frame and checksum included, as qSupported
    // tells the debugger; a longer one is refused.
    static constexpr std::size_t kPacketSize = 0x4000;

    // Listens on 127.0.0.1:port (0: a free port, see port()).
    // std::runtime_error when the port cannot be had.
    explicit GdbServer(std::uint16_t port);
    ~GdbServer();
    GdbServer(const GdbServer &) = delete;
    GdbServer &operator=(const GdbServer &) = delete;

    std::uint16_t port() const { return port_; }
    // Waits for a debugger to connect; false when woken instead (see wake_on).
    bool accept();
    // While waiting for a debugger or for its next request, also wait for
    // `fd` to turn readable (the run must end: a signal, say); the wait
    // then gives up: accept() answers false, serve() Kill.
    void wake_on(int fd) { wake_ = fd; }
    // A debugger is connected and has not detached.
    bool attached() const { return client_ >= 0; }
    // A connection is waiting: accepts it without blocking.
    bool poll_accept();

    // The target has stopped: tell the debugger (unless it has not yet
    // asked anything) and serve its requests until it resumes the target.
    Resume serve(DebugTarget &target, const StopEvent &why);
    // While the target runs: true when the debugger sent Ctrl-C. Cheap to
    // call often; looks at the socket without waiting.
    bool interrupt_requested();
    // The run is over: a debugger waiting for the target to stop is told
    // that it exited with `code` (W) or, when `signal` is not 0, that the
    // signal ended it (X); then the connection closes.
    void run_ended(int code, int signal);

private:
    // The next packet with a good checksum, acknowledged; nullopt when the
    // debugger went away or the wait was woken.
    std::optional<PacketFramer::Packet> read_packet();
    void send_packet(const std::string &payload);
    std::optional<Resume> handle(DebugTarget &target, const std::string &packet, const StopEvent &why);
    std::string stop_reply(const StopEvent &why) const;
    std::string query(DebugTarget &target, const std::string &packet);
    std::string registers(DebugTarget &target, const std::string &packet);
    std::string memory(DebugTarget &target, const std::string &packet);
    std::string points(DebugTarget &target, const std::string &packet);
    std::optional<Resume> resume(DebugTarget &target, const std::string &packet);
    void close_client();

    int listener_ = -1, client_ = -1, wake_ = -1;
    bool woken_ = false;
    // Waits until `fd` can be read, or the wake descriptor: false then.
    bool wait_for(int fd) const;
    std::uint16_t port_ = 0;
    bool no_ack_ = false;
    bool running_ = false;  // the debugger waits for a stop reply
    PacketFramer framer_{kPacketSize - 4};
};

}  // namespace emu
