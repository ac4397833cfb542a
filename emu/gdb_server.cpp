#include "gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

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

// A number in hex at the start of s; where it ends goes to `end`.
std::optional<std::uint32_t> hex_number(const std::string &s, std::size_t from, std::size_t *end = nullptr)
{
    std::uint64_t v = 0;
    std::size_t i = from;
    for (; i < s.size() && hex_digit(s[i]) >= 0; ++i) {
        v = v * 16 + static_cast<unsigned>(hex_digit(s[i]));
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    if (i == from) return std::nullopt;
    if (end) *end = i;
    return static_cast<std::uint32_t>(v);
}

std::string word_le(std::uint32_t v)
{
    std::string s;
    for (int k = 0; k < 4; ++k) s += hex_byte((v >> (8 * k)) & 0xFF);
    return s;
}

std::optional<std::uint32_t> parse_word_le(const std::string &s, std::size_t at)
{
    if (at + 8 > s.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        int hi = hex_digit(s[at + 2 * k]), lo = hex_digit(s[at + 2 * k + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        v |= static_cast<std::uint32_t>(hi * 16 + lo) << (8 * k);
    }
    return v;
}

std::string to_hex(const std::string &text)
{
    std::string s;
    for (unsigned char c : text) s += hex_byte(c);
    return s;
}

std::optional<std::string> from_hex(const std::string &s, std::size_t from)
{
    std::string out;
    for (std::size_t i = from; i < s.size(); i += 2) {
        if (i + 1 >= s.size()) return std::nullopt;
        int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

// "addr,length" at the start of s; the rest from `end`.
bool address_length(const std::string &s, std::size_t from, std::uint32_t &addr, std::uint32_t &len, std::size_t &end)
{
    std::size_t comma;
    auto a = hex_number(s, from, &comma);
    if (!a || comma >= s.size() || s[comma] != ',') return false;
    auto l = hex_number(s, comma + 1, &end);
    if (!l) return false;
    addr = *a;
    len = *l;
    return true;
}

}  // namespace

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
    pending_.clear();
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
    pollfd p{client_, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
        char buf[256];
        ssize_t n = ::recv(client_, buf, sizeof buf, 0);
        if (n <= 0) {
            // The debugger went away: the run goes on as if it had detached.
            close_client();
            return false;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == 0x03) interrupted_ = true;
            else pending_.push_back(buf[i]);
        }
    }
    bool r = interrupted_;
    interrupted_ = false;
    return r;
}

std::optional<std::string> GdbServer::read_packet()
{
    for (;;) {
        // A whole packet in what has arrived?
        std::size_t start = pending_.find('$');
        if (start != std::string::npos) {
            std::size_t hash = pending_.find('#', start);
            if (hash != std::string::npos && hash + 2 < pending_.size()) {
                std::string body = pending_.substr(start + 1, hash - start - 1);
                unsigned sum = 0;
                for (unsigned char c : body) sum += c;
                int hi = hex_digit(pending_[hash + 1]), lo = hex_digit(pending_[hash + 2]);
                pending_.erase(0, hash + 3);
                bool good = hi >= 0 && lo >= 0 && static_cast<unsigned>(hi * 16 + lo) == (sum & 0xFF);
                if (!no_ack_) ::send(client_, good ? "+" : "-", 1, MSG_NOSIGNAL);
                if (good) return body;
                continue;
            }
        } else {
            pending_.clear();  // acks and stray bytes
        }
        char buf[4096];
        if (!wait_for(client_)) {
            woken_ = true;
            return std::nullopt;
        }
        ssize_t n = ::recv(client_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        // Binary data (an X packet) may hold any byte, 0x03 too: a Ctrl-C
        // while halted falls outside a packet and is passed over with the
        // acknowledgements.
        pending_.append(buf, static_cast<std::size_t>(n));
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
    if (running_) send_packet(stop_reply(why));
    running_ = false;
    for (;;) {
        auto packet = read_packet();
        if (!packet) {
            close_client();
            if (woken_) return Resume::Kill;
            return Resume::Detach;
        }
        if (auto r = handle(target, *packet, why)) {
            running_ = *r == Resume::Continue || *r == Resume::Step;
            if (*r == Resume::Detach || *r == Resume::Kill) close_client();
            return *r;
        }
    }
}

std::optional<GdbServer::Resume> GdbServer::vcont(const std::string &args)
{
    // Actions for the one thread: a step anywhere in the list means a step.
    if (args.find(";s") != std::string::npos || args.find(";S") != std::string::npos) return Resume::Step;
    if (args.find(";c") != std::string::npos || args.find(";C") != std::string::npos) return Resume::Continue;
    send_packet("E01");
    return std::nullopt;
}

std::string GdbServer::registers(DebugTarget &target, const std::string &p)
{
    switch (p[0]) {
    case 'g': {
        std::string s;
        for (std::uint32_t v : target.registers()) s += word_le(v);
        return s;
    }
    case 'G':
        for (unsigned n = 0; n < kRegisters; ++n) {
            if (auto v = parse_word_le(p, 1 + 8 * n)) target.set_register(n, *v);
        }
        return "OK";
    case 'p': {
        auto n = hex_number(p, 1);
        return n && *n < kRegisters ? word_le(target.registers()[*n]) : "E01";
    }
    default: {  // 'P'
        std::size_t eq;
        auto n = hex_number(p, 1, &eq);
        auto v = n && eq < p.size() && p[eq] == '=' ? parse_word_le(p, eq + 1) : std::nullopt;
        if (!v || *n >= kRegisters) return "E01";
        target.set_register(*n, *v);
        return "OK";
    }
    }
}

std::string GdbServer::memory(DebugTarget &target, const std::string &p)
{
    std::uint32_t addr = 0, len = 0;
    std::size_t end = 0;
    if (!address_length(p, 1, addr, len, end)) return "E01";
    if (p[0] == 'm') {
        if (len > 0x4000) return "E01";
        std::vector<std::uint8_t> buf(len);
        if (!target.read_memory(addr, buf)) return "E14";
        std::string s;
        for (auto b : buf) s += hex_byte(b);
        return s;
    }
    if (end >= p.size() || p[end] != ':') return "E01";
    std::vector<std::uint8_t> data;
    if (p[0] == 'M') {
        auto bytes = from_hex(p, end + 1);
        if (!bytes) return "E01";
        data.assign(bytes->begin(), bytes->end());
    } else {  // 'X': binary, with } escaping
        for (std::size_t i = end + 1; i < p.size(); ++i) {
            std::uint8_t c = static_cast<std::uint8_t>(p[i]);
            if (c == 0x7D && i + 1 < p.size()) c = static_cast<std::uint8_t>(p[++i]) ^ 0x20;
            data.push_back(c);
        }
    }
    if (data.size() != len) return "E01";
    return len == 0 || target.write_memory(addr, data) ? "OK" : "E14";
}

std::string GdbServer::points(DebugTarget &target, const std::string &p)
{
    // Z type,addr,kind: 0 software and 1 hardware breakpoints (both kept by
    // the target, never written into flash), 2 write, 3 read and 4 access
    // watchpoints.
    const bool add = p[0] == 'Z';
    std::uint32_t addr = 0, len = 0;
    std::size_t end = 0;
    if (p.size() < 3 || p[2] != ',' || !address_length(p, 3, addr, len, end)) return "E01";
    switch (p[1]) {
    case '0':
    case '1': return (add ? target.add_breakpoint(addr) : target.remove_breakpoint(addr)) ? "OK" : "E01";
    case '2':
    case '3':
    case '4': {
        auto kind = p[1] == '2' ? DebugTarget::Watch::Write : p[1] == '3' ? DebugTarget::Watch::Read : DebugTarget::Watch::Access;
        return (add ? target.add_watchpoint(kind, addr, len) : target.remove_watchpoint(kind, addr, len)) ? "OK" : "E01";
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
    case 'C': return Resume::Continue;
    case 's':
    case 'S': return Resume::Step;
    case 'D': send_packet("OK"); return Resume::Detach;
    case 'k': return Resume::Kill;
    case 'H':
    case 'T': send_packet("OK"); return std::nullopt;
    case 'v':
        if (p.rfind("vCont?", 0) == 0) {
            send_packet("vCont;c;C;s;S");
            return std::nullopt;
        }
        if (p.rfind("vCont", 0) == 0) return vcont(p.substr(5));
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
    if (p.rfind("qSupported", 0) == 0) {
        return "PacketSize=4000;qXfer:features:read+;QStartNoAckMode+;swbreak+;hwbreak+;vContSupported+";
    }
    if (p.rfind("qXfer:features:read:target.xml:", 0) == 0) {
        std::uint32_t off = 0, len = 0;
        std::size_t end = 0;
        if (!address_length(p, std::strlen("qXfer:features:read:target.xml:"), off, len, end)) return "E01";
        const std::string xml = kTargetXml;
        if (off >= xml.size()) return "l";
        std::string chunk = xml.substr(off, len);
        return (off + chunk.size() >= xml.size() ? "l" : "m") + chunk;
    }
    if (p.rfind("qRcmd,", 0) == 0) {
        auto cmd = from_hex(p, 6);
        if (!cmd) return "E01";
        std::string answer = target.monitor(*cmd);
        if (!answer.empty() && answer.back() != '\n') answer += '\n';
        if (!answer.empty()) send_packet("O" + to_hex(answer));
        return "OK";
    }
    if (p == "qAttached") return "1";
    if (p == "qC") return "QC1";
    if (p == "qfThreadInfo") return "m1";
    if (p == "qsThreadInfo") return "l";
    if (p.rfind("qSymbol", 0) == 0) return "OK";
    return "";
}

}  // namespace emu
