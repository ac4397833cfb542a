#include "gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace emu {

namespace {

// The core registers gdb knows an ARM by; their order is the order of the
// 'g' packet and of the register numbers in 'p' and 'P'.
const char kTargetXml[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
    "<target version=\"1.0\">\n"
    "  <architecture>arm</architecture>\n"
    "  <feature name=\"org.gnu.gdb.arm.core\">\n"
    "    <reg name=\"r0\" bitsize=\"32\"/>\n    <reg name=\"r1\" bitsize=\"32\"/>\n"
    "    <reg name=\"r2\" bitsize=\"32\"/>\n    <reg name=\"r3\" bitsize=\"32\"/>\n"
    "    <reg name=\"r4\" bitsize=\"32\"/>\n    <reg name=\"r5\" bitsize=\"32\"/>\n"
    "    <reg name=\"r6\" bitsize=\"32\"/>\n    <reg name=\"r7\" bitsize=\"32\"/>\n"
    "    <reg name=\"r8\" bitsize=\"32\"/>\n    <reg name=\"r9\" bitsize=\"32\"/>\n"
    "    <reg name=\"r10\" bitsize=\"32\"/>\n    <reg name=\"r11\" bitsize=\"32\"/>\n"
    "    <reg name=\"r12\" bitsize=\"32\"/>\n"
    "    <reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
    "    <reg name=\"lr\" bitsize=\"32\"/>\n"
    "    <reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
    "    <reg name=\"cpsr\" bitsize=\"32\"/>\n"
    "  </feature>\n"
    "</target>\n";

constexpr unsigned kRegisters = 17;

std::string hex_byte(unsigned b)
{
    static const char d[] = "0123456789abcdef";
    return {d[(b >> 4) & 15], d[b & 15]};
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A hex number that is the whole of s, of at most 32 bits.
std::optional<std::uint32_t> hex_number(std::string_view s)
{
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<unsigned>(d);
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

std::string word_le(std::uint32_t v)
{
    std::string s;
    for (int k = 0; k < 4; ++k) s += hex_byte((v >> (8 * k)) & 0xFF);
    return s;
}

// Eight hex digits, least significant byte first, as the whole of s.
std::optional<std::uint32_t> parse_word_le(std::string_view s)
{
    if (s.size() != 8) return std::nullopt;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        const int hi = hex_digit(s[2 * k]), lo = hex_digit(s[2 * k + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        v |= static_cast<std::uint32_t>(hi * 16 + lo) << (8 * k);
    }
    return v;
}

std::string to_hex(std::string_view bytes)
{
    std::string s;
    s.reserve(2 * bytes.size());
    for (unsigned char c : bytes) s += hex_byte(c);
    return s;
}

// Pairs of hex digits, the whole of s.
std::optional<std::string> from_hex(std::string_view s)
{
    if (s.size() % 2) return std::nullopt;
    std::string out;
    out.reserve(s.size() / 2);
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

// Binary data as the X packet carries it: '}' escapes the next byte, which
// is the byte meant XOR 0x20 (how '#', '$', '*' and '}' themselves travel).
// nullopt when the data ends inside an escape.
std::optional<std::vector<std::uint8_t>> unescape(std::string_view s)
{
    std::vector<std::uint8_t> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '}') {
            out.push_back(static_cast<std::uint8_t>(s[i]));
            continue;
        }
        if (++i == s.size()) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(s[i] ^ 0x20));
    }
    return out;
}

struct Range {
    std::uint32_t addr, length;
};

// "addr,length", the whole of s.
std::optional<Range> address_length(std::string_view s)
{
    const std::size_t comma = s.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    auto a = hex_number(s.substr(0, comma));
    auto l = hex_number(s.substr(comma + 1));
    if (!a || !l) return std::nullopt;
    return Range{*a, *l};
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// gdb numbers signals in its own table; the ones a run ends on have the
// same numbers there as on Linux.
int gdb_signal(int signal)
{
    switch (signal) {
    case SIGHUP: return 1;
    case SIGINT: return 2;
    case SIGTERM: return 15;
    default: return signal;
    }
}

constexpr char kMalformed[] = "E01";   // the request does not parse
constexpr char kTooLong[] = "E02";     // longer than the PacketSize told
constexpr char kNoMemory[] = "E14";    // nothing there a debugger may read or write
// A read's reply is hex, two characters a byte, and keeps to the packet size too.
constexpr std::uint32_t kMaxRead = (GdbServer::kPacketSize - 4) / 2;

}  // namespace

void PacketFramer::feed(const char *bytes, std::size_t n)
{
    std::size_t i = 0;
    while (i < n) {
        switch (state_) {
        case State::Between: {
            // Acknowledgements and anything else between packets are passed over.
            const char c = bytes[i++];
            if (c == '$') {
                building_ = {};
                length_ = 0;
                sum_ = 0;
                state_ = State::Data;
            } else if (c == 0x03) {
                interrupt_ = true;
            }
            break;
        }
        case State::Data: {
            // Up to the '#' that ends the data; binary data carries '#' and
            // '$' escaped, so a bare '$' starts another packet and what came
            // before it was none.
            std::size_t k = i;
            while (k < n && bytes[k] != '#' && bytes[k] != '$') sum_ += static_cast<unsigned char>(bytes[k++]);
            const std::size_t run = k - i;
            if (!building_.too_long && length_ + run > limit_) {
                building_.too_long = true;
                std::string().swap(building_.data);
            }
            if (!building_.too_long) building_.data.append(bytes + i, run);
            length_ += run;
            i = k;
            if (i == n) break;
            if (bytes[i++] == '#') {
                state_ = State::Check1;
            } else {
                building_ = {};
                length_ = 0;
                sum_ = 0;
            }
            break;
        }
        case State::Check1:
            check_high_ = hex_digit(bytes[i++]);
            state_ = State::Check2;
            break;
        case State::Check2:
            end_packet(hex_digit(bytes[i++]));
            state_ = State::Between;
            break;
        }
    }
}

void PacketFramer::end_packet(int low_digit)
{
    building_.checksum_ok =
        check_high_ >= 0 && low_digit >= 0 && static_cast<unsigned>(check_high_ * 16 + low_digit) == (sum_ & 0xFF);
    ready_.push_back(std::move(building_));
    building_ = {};
}

std::optional<PacketFramer::Packet> PacketFramer::next()
{
    if (ready_.empty()) return std::nullopt;
    Packet p = std::move(ready_.front());
    ready_.pop_front();
    return p;
}

bool PacketFramer::take_interrupt()
{
    const bool r = interrupt_;
    interrupt_ = false;
    return r;
}

void PacketFramer::clear()
{
    state_ = State::Between;
    building_ = {};
    ready_.clear();
    interrupt_ = false;
}

GdbServer::GdbServer(std::uint16_t port)
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error(std::string("gdb server: no socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // this machine only: a debugger can change anything
    a.sin_port = htons(port);
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0) {
        std::string why = std::strerror(errno);
        ::close(listener_);
        throw std::runtime_error("gdb server: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
    }
    socklen_t n = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &n);
    port_ = ntohs(a.sin_port);
}

GdbServer::~GdbServer()
{
    close_client();
    if (listener_ >= 0) ::close(listener_);
}

void GdbServer::close_client()
{
    if (client_ >= 0) ::close(client_);
    client_ = -1;
    no_ack_ = false;
    running_ = false;
    framer_.clear();
}

bool GdbServer::wait_for(int fd) const
{
    if (wake_ < 0) return true;
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return true;  // the call that follows tells what is wrong
        }
        if (p[1].revents & POLLIN) return false;
        return true;
    }
}

bool GdbServer::accept()
{
    while (client_ < 0) {
        if (!wait_for(listener_)) return false;
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("gdb server: accept failed: ") + std::strerror(errno));
        }
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        client_ = c;
    }
    return true;
}

bool GdbServer::poll_accept()
{
    if (client_ >= 0) return true;
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return accept();
}

bool GdbServer::interrupt_requested()
{
    if (client_ < 0) return false;
    // A debugger that sends requests without waiting for the target to stop
    // is not read further (the socket holds them back), so that what waits
    // here stays small; a few reads a call keep a flood from holding the run.
    constexpr std::size_t kMostWaiting = 16;
    pollfd p{client_, POLLIN, 0};
    for (int reads = 0; reads < 4 && framer_.waiting() < kMostWaiting && ::poll(&p, 1, 0) > 0; ++reads) {
        char buf[4096];
        ssize_t n = ::recv(client_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The debugger went away: the run goes on as if it had detached.
            close_client();
            return false;
        }
        framer_.feed(buf, static_cast<std::size_t>(n));
    }
    return framer_.take_interrupt();
}

std::optional<PacketFramer::Packet> GdbServer::read_packet()
{
    for (;;) {
        while (auto p = framer_.next()) {
            // A packet that came damaged is asked for again and not acted on.
            if (!p->checksum_ok) {
                if (!no_ack_) ::send(client_, "-", 1, MSG_NOSIGNAL);
                continue;
            }
            if (!no_ack_) ::send(client_, "+", 1, MSG_NOSIGNAL);
            return p;
        }
        if (!wait_for(client_)) {
            woken_ = true;
            return std::nullopt;
        }
        char buf[65536];
        ssize_t n = ::recv(client_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        framer_.feed(buf, static_cast<std::size_t>(n));
    }
}

void GdbServer::send_packet(const std::string &payload)
{
    unsigned sum = 0;
    for (unsigned char c : payload) sum += c;
    std::string p = "$" + payload + "#" + hex_byte(sum & 0xFF);
    ::send(client_, p.data(), p.size(), MSG_NOSIGNAL);
}

std::string GdbServer::stop_reply(const StopEvent &why) const
{
    switch (why.kind) {
    case StopEvent::Kind::Interrupted: return "S02";
    case StopEvent::Kind::Exited: return "W00";
    case StopEvent::Kind::Watch: {
        const char *k = why.watch == DebugTarget::Watch::Write ? "watch" : why.watch == DebugTarget::Watch::Read ? "rwatch" : "awatch";
        char buf[48];
        std::snprintf(buf, sizeof buf, "T05%s:%08x;", k, why.address);
        return buf;
    }
    case StopEvent::Kind::Breakpoint:
    case StopEvent::Kind::Step: break;
    }
    return "S05";
}

GdbServer::Resume GdbServer::serve(DebugTarget &target, const StopEvent &why)
{
    if (client_ < 0) return Resume::Detach;
    framer_.take_interrupt();  // a Ctrl-C that came as it stopped anyway
    if (running_) send_packet(stop_reply(why));
    running_ = false;
    for (;;) {
        auto packet = read_packet();
        if (!packet) {
            close_client();
            if (woken_) return Resume::Kill;
            return Resume::Detach;
        }
        if (packet->too_long) {
            send_packet(kTooLong);
            continue;
        }
        if (auto r = handle(target, packet->data, why)) {
            running_ = *r == Resume::Continue || *r == Resume::Step;
            if (*r == Resume::Detach || *r == Resume::Kill) close_client();
            return *r;
        }
    }
}

void GdbServer::run_ended(int code, int signal)
{
    if (client_ < 0) return;
    // Only a debugger that waits for the target to stop reads a reply now;
    // one at its prompt would take it for the answer to its next request.
    if (running_) {
        char buf[8];
        std::snprintf(buf, sizeof buf, signal ? "X%02x" : "W%02x", signal ? gdb_signal(signal) & 0xFF : code & 0xFF);
        send_packet(buf);
    }
    running_ = false;
    close_client();
}

std::optional<GdbServer::Resume> GdbServer::resume(DebugTarget &target, const std::string &p)
{
    // c [addr], s [addr], C sig [;addr], S sig [;addr]: the address, when
    // given, is where the target goes on from.
    const bool step = p[0] == 's' || p[0] == 'S';
    std::string_view rest = std::string_view(p).substr(1);
    if (p[0] == 'C' || p[0] == 'S') {
        const std::size_t semi = rest.find(';');
        if (!hex_number(rest.substr(0, semi)) || rest.substr(0, semi).size() != 2) {
            send_packet(kMalformed);
            return std::nullopt;
        }
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        if (semi != std::string_view::npos && rest.empty()) {
            send_packet(kMalformed);
            return std::nullopt;
        }
    }
    if (!rest.empty()) {
        auto addr = hex_number(rest);
        if (!addr) {
            send_packet(kMalformed);
            return std::nullopt;
        }
        target.set_register(15, *addr);
    }
    return step ? Resume::Step : Resume::Continue;
}

namespace {

std::optional<GdbServer::Resume> vcont_action(std::string_view args)
{
    // ;action[:thread] ...: the leftmost action names what the one thread
    // does; each must be well formed.
    std::optional<GdbServer::Resume> first;
    while (!args.empty()) {
        if (args[0] != ';') return std::nullopt;
        args.remove_prefix(1);
        const std::size_t end = args.find(';');
        std::string_view action = args.substr(0, end);
        args = end == std::string_view::npos ? std::string_view() : args.substr(end);
        const std::size_t colon = action.find(':');
        std::string_view verb = action.substr(0, colon);
        if (colon != std::string_view::npos && action.size() == colon + 1) return std::nullopt;
        GdbServer::Resume r;
        if (verb == "c") r = GdbServer::Resume::Continue;
        else if (verb == "s") r = GdbServer::Resume::Step;
        else if (verb.size() == 3 && (verb[0] == 'C' || verb[0] == 'S') && hex_number(verb.substr(1)))
            r = verb[0] == 'C' ? GdbServer::Resume::Continue : GdbServer::Resume::Step;
        else return std::nullopt;
        if (!first) first = r;
    }
    return first;
}

}  // namespace

std::string GdbServer::registers(DebugTarget &target, const std::string &p)
{
    const std::string_view args = std::string_view(p).substr(1);
    switch (p[0]) {
    case 'g': {
        if (!args.empty()) return kMalformed;
        std::string s;
        for (std::uint32_t v : target.registers()) s += word_le(v);
        return s;
    }
    case 'G': {
        // Every register, r0 first, in the target description's order; all
        // or nothing.
        if (args.size() != 8 * kRegisters) return kMalformed;
        std::array<std::uint32_t, kRegisters> values{};
        for (unsigned n = 0; n < kRegisters; ++n) {
            auto v = parse_word_le(args.substr(8 * n, 8));
            if (!v) return kMalformed;
            values[n] = *v;
        }
        // The status register first: a new mode banks SP and LR, which the
        // packet then sets in it.
        target.set_register(16, values[16]);
        for (unsigned n = 0; n < 16; ++n) target.set_register(n, values[n]);
        return "OK";
    }
    case 'p': {
        auto n = hex_number(args);
        if (!n) return kMalformed;
        return *n < kRegisters ? word_le(target.registers()[*n]) : "E00";
    }
    default: {  // 'P'
        const std::size_t eq = args.find('=');
        if (eq == std::string_view::npos) return kMalformed;
        auto n = hex_number(args.substr(0, eq));
        auto v = parse_word_le(args.substr(eq + 1));
        if (!n || !v) return kMalformed;
        if (*n >= kRegisters) return "E00";
        target.set_register(*n, *v);
        return "OK";
    }
    }
}

std::string GdbServer::memory(DebugTarget &target, const std::string &p)
{
    const std::string_view args = std::string_view(p).substr(1);
    if (p[0] == 'm') {
        auto r = address_length(args);
        if (!r) return kMalformed;
        // An empty reply would say that reads are not supported at all.
        if (r->length == 0) return "OK";
        // Fewer bytes than asked is a reply the protocol allows.
        std::vector<std::uint8_t> buf(std::min(r->length, kMaxRead));
        if (!target.read_memory(r->addr, buf)) return kNoMemory;
        std::string s;
        s.reserve(2 * buf.size());
        for (auto b : buf) s += hex_byte(b);
        return s;
    }
    const std::size_t colon = args.find(':');
    if (colon == std::string_view::npos) return kMalformed;
    auto r = address_length(args.substr(0, colon));
    if (!r) return kMalformed;
    const std::string_view data = args.substr(colon + 1);
    std::vector<std::uint8_t> bytes;
    if (p[0] == 'M') {
        auto b = from_hex(data);
        if (!b) return kMalformed;
        bytes.assign(b->begin(), b->end());
    } else {  // 'X'
        auto b = unescape(data);
        if (!b) return kMalformed;
        bytes = std::move(*b);
    }
    if (bytes.size() != r->length) return kMalformed;
    // X with no data is how gdb asks whether binary writes are supported.
    return bytes.empty() || target.write_memory(r->addr, bytes) ? "OK" : kNoMemory;
}

std::string GdbServer::points(DebugTarget &target, const std::string &p)
{
    // Z type,addr,kind: 0 software and 1 hardware breakpoints (both kept by
    // the target, never written into flash), 2 write, 3 read and 4 access
    // watchpoints.
    const bool add = p[0] == 'Z';
    if (p.size() < 3 || p[2] != ',') return kMalformed;
    auto r = address_length(std::string_view(p).substr(3));
    if (!r) return kMalformed;
    switch (p[1]) {
    case '0':
    case '1': return (add ? target.add_breakpoint(r->addr) : target.remove_breakpoint(r->addr)) ? "OK" : "E03";
    case '2':
    case '3':
    case '4': {
        auto kind = p[1] == '2' ? DebugTarget::Watch::Write : p[1] == '3' ? DebugTarget::Watch::Read : DebugTarget::Watch::Access;
        if (!add) return target.remove_watchpoint(kind, r->addr, r->length) ? "OK" : "E03";
        const std::string refused = target.add_watchpoint(kind, r->addr, r->length);
        return refused.empty() ? "OK" : "E." + refused;
    }
    default: return "";
    }
}

std::optional<GdbServer::Resume> GdbServer::handle(DebugTarget &target, const std::string &p, const StopEvent &why)
{
    if (p.empty()) {
        send_packet("");
        return std::nullopt;
    }
    switch (p[0]) {
    case '?': send_packet(stop_reply(why)); return std::nullopt;
    case 'g':
    case 'G':
    case 'p':
    case 'P': send_packet(registers(target, p)); return std::nullopt;
    case 'm':
    case 'M':
    case 'X': send_packet(memory(target, p)); return std::nullopt;
    case 'Z':
    case 'z': send_packet(points(target, p)); return std::nullopt;
    case 'c':
    case 'C':
    case 's':
    case 'S': return resume(target, p);
    case 'D': send_packet("OK"); return Resume::Detach;
    case 'k': return Resume::Kill;
    case 'H':
    case 'T': send_packet("OK"); return std::nullopt;
    case 'v':
        if (p == "vCont?") {
            send_packet("vCont;c;C;s;S");
            return std::nullopt;
        }
        if (starts_with(p, "vCont;") || p == "vCont") {
            if (auto r = vcont_action(std::string_view(p).substr(5))) return r;
            send_packet(kMalformed);
            return std::nullopt;
        }
        send_packet("");  // vMustReplyEmpty, vFile, vKill... not offered
        return std::nullopt;
    case 'Q':
        if (p == "QStartNoAckMode") {
            // The OK still goes out acknowledged; from then on nothing is.
            send_packet("OK");
            no_ack_ = true;
            return std::nullopt;
        }
        [[fallthrough]];
    case 'q': send_packet(query(target, p)); return std::nullopt;
    default: send_packet(""); return std::nullopt;
    }
}

std::string GdbServer::query(DebugTarget &target, const std::string &p)
{
    if (starts_with(p, "qSupported")) {
        char buf[128];
        std::snprintf(buf, sizeof buf,
                      "PacketSize=%zx;qXfer:features:read+;QStartNoAckMode+;swbreak+;hwbreak+;vContSupported+",
                      kPacketSize);
        return buf;
    }
    constexpr std::string_view kFeatures = "qXfer:features:read:target.xml:";
    if (starts_with(p, kFeatures)) {
        auto r = address_length(std::string_view(p).substr(kFeatures.size()));
        if (!r) return kMalformed;
        const std::string_view xml = kTargetXml;
        if (r->addr >= xml.size()) return "l";
        const std::string_view chunk = xml.substr(r->addr, std::min(r->length, kMaxRead));
        return (r->addr + chunk.size() >= xml.size() ? "l" : "m") + std::string(chunk);
    }
    if (starts_with(p, "qXfer:features:read:")) return "E00";  // no other annex
    if (starts_with(p, "qRcmd,")) {
        auto cmd = from_hex(std::string_view(p).substr(6));
        if (!cmd) return kMalformed;
        std::string answer = target.monitor(*cmd);
        if (!answer.empty() && answer.back() != '\n') answer += '\n';
        if (!answer.empty()) send_packet("O" + to_hex(answer));
        return "OK";
    }
    if (p == "qAttached") return "1";
    if (p == "qC") return "QC1";
    if (p == "qfThreadInfo") return "m1";
    if (p == "qsThreadInfo") return "l";
    if (starts_with(p, "qSymbol")) return "OK";
    return "";
}

}  // namespace emu
