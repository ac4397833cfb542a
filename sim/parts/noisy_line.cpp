#include "parts/noisy_line.h"

#include <algorithm>
#include <cstdio>
#include <span>

#include "world/course.h"

namespace sim {

NoisyLine::NoisyLine(const Config &config, SerialTransmitter &tx) : config_(config), tx_(tx), rng_(config.seed)
{
    set_bit_error_rate(config_.bit_error_rate);
}

void NoisyLine::set_bit_error_rate(double rate)
{
    config_.bit_error_rate = rate;
    bits_to_next_flip_ = 0;
    if (rate > 0) bits_to_next_flip_ = std::geometric_distribution<std::uint64_t>(std::min(rate, 1.0))(rng_);
}

bool NoisyLine::quiet_at(Picos t) const
{
    if (config_.silent) return true;
    for (const Dropout &d : config_.dropouts) {
        if (t >= d.start && t - d.start < d.length) return true;
    }
    return false;
}

Picos NoisyLine::carry(std::string_view bytes, Picos at)
{
    Pass p;
    p.at = at;
    p.sent = bytes;
    std::string out = p.sent;
    if (config_.garbage) insert_junk(p, out);

    // A byte whose frame would begin while the line is quiet is lost, and
    // so is the rest of the handover.
    const Picos first = std::max(at, tx_.next_start());
    const auto &tc = tx_.config();
    const double frame_ps = (1 + 8 + tc.stop_bits + tc.gap_bits) * tx_.bit_picos();
    const std::size_t whole = out.size();
    std::size_t n = whole;
    for (std::size_t i = 0; i < n; ++i) {
        if (quiet_at(first + static_cast<Picos>(static_cast<double>(i) * frame_ps))) {
            n = i;
            break;
        }
    }
    out.resize(n);
    p.kept = n;
    p.bits_flipped = flip_bits(out);
    p.line_end = at;
    if (!out.empty()) {
        tx_.send(std::span(reinterpret_cast<const std::uint8_t *>(out.data()), out.size()), at);
        p.line_end = tx_.idle_at();
    }
    p.line = std::move(out);
    for (const auto &l : listeners_) l(p);
    return n < whole ? first + static_cast<Picos>(static_cast<double>(whole) * frame_ps) : tx_.idle_at();
}

std::uint64_t NoisyLine::flip_bits(std::string &bytes)
{
    if (config_.bit_error_rate <= 0) return 0;
    std::geometric_distribution<std::uint64_t> gap(std::min(config_.bit_error_rate, 1.0));
    std::uint64_t flipped = 0;
    for (char &c : bytes) {
        if (bits_to_next_flip_ >= 8) {
            bits_to_next_flip_ -= 8;
            continue;
        }
        unsigned v = static_cast<unsigned char>(c);
        for (unsigned b = 0; b < 8; ++b) {
            if (bits_to_next_flip_ > 0) {
                --bits_to_next_flip_;
                continue;
            }
            v ^= 1u << b;
            ++flipped;
            bits_to_next_flip_ = gap(rng_);
        }
        c = static_cast<char>(v);
    }
    return flipped;
}

std::string NoisyLine::junk()
{
    auto pick = [&](unsigned lo, unsigned hi) { return std::uniform_int_distribution<unsigned>(lo, hi)(rng_); };
    std::string s;
    switch (pick(0, 4)) {
    case 0:  // random bytes
        for (unsigned i = 0, n = pick(1, 24); i < n; ++i) s.push_back(static_cast<char>(pick(0, 255)));
        break;
    case 1: {  // a stuck or toggling line: runs of 0x00, 0xFF, 0x55
        static const unsigned char kRuns[] = {0x00, 0xFF, 0x55, 0xAA};
        char v = static_cast<char>(kRuns[pick(0, 3)]);
        s.assign(pick(1, 16), v);
        break;
    }
    case 2: {  // the sentences' punctuation and high bytes
        static const char kMarks[] = "$*,\r\nGA";
        for (unsigned i = 0, n = pick(1, 16); i < n; ++i) {
            s.push_back(pick(0, 2) == 0 ? static_cast<char>(pick(0x80, 0xFF)) : kMarks[pick(0, sizeof kMarks - 2)]);
        }
        break;
    }
    default: {  // a sentence that looks right but for its checksum, whole or cut
        char body[128];
        if (pick(0, 1) == 0) {
            std::snprintf(body, sizeof body, "GPGGA,%02u%02u%02u.00,45%02u.%04u,N,075%02u.%04u,W,1,08,0.9,102.0,M,-34.0,M,,",
                          pick(0, 23), pick(0, 59), pick(0, 59), pick(0, 59), pick(0, 9999), pick(0, 59), pick(0, 9999));
        } else {
            std::snprintf(body, sizeof body, "GPRMC,%02u%02u%02u.00,A,45%02u.%04u,N,075%02u.%04u,W,2.9,270.0,201226,,,A",
                          pick(0, 23), pick(0, 59), pick(0, 59), pick(0, 59), pick(0, 9999), pick(0, 59), pick(0, 9999));
        }
        s = nmea_sentence(body, pick(1, 255));
        if (pick(0, 2) == 0) s.resize(pick(1, static_cast<unsigned>(s.size()) - 1));
        break;
    }
    }
    return s;
}

void NoisyLine::insert_junk(Pass &p, std::string &bytes)
{
    std::vector<std::size_t> ends;
    for (std::size_t at = bytes.find('\n'); at != std::string::npos; at = bytes.find('\n', at + 1)) ends.push_back(at + 1);
    if (ends.empty() || std::uniform_int_distribution<int>(0, 1)(rng_) == 0) return;
    p.junk_at = ends[std::uniform_int_distribution<std::size_t>(0, ends.size() - 1)(rng_)];
    p.junk = junk();
    bytes.insert(p.junk_at, p.junk);
}

std::string NoisyLine::Pass::unflipped() const
{
    std::string s = sent;
    s.insert(std::min(junk_at, s.size()), junk);
    s.resize(kept);
    return s;
}

}  // namespace sim
