#include "devices/gps_receiver.h"

#include <algorithm>
#include <cstdio>

namespace sim {

GpsReceiver::GpsReceiver(Clock &clock, const Config &config, EpochSource source)
    : clock_(clock),
      config_(config),
      source_(std::move(source)),
      tx_({.baud = 4800, .rate_error_pct = config.rate_error_pct, .keep_record = false}),
      rng_(config.seed)
{
    if (config_.bit_error_rate > 0) {
        bits_to_next_flip_ = std::geometric_distribution<std::uint64_t>(std::min(config_.bit_error_rate, 1.0))(rng_);
    }
}

void GpsReceiver::start(Picos at)
{
    start_ = at;
    clock_.schedule(at, [this](Picos due) { send_epoch(due); });
}

bool GpsReceiver::quiet_at(Picos t) const
{
    if (config_.silent) return true;
    for (const Dropout &d : config_.dropouts) {
        if (t >= d.start && t - d.start < d.length) return true;
    }
    return false;
}

void GpsReceiver::send_epoch(Picos due)
{
    std::optional<std::string> bytes = source_(epochs_, due);
    if (!bytes) {
        exhausted_ = true;
        return;
    }
    ++epochs_;
    junk_mask_.assign(bytes->size(), false);
    std::string original = config_.garbage ? with_garbage(*bytes) : *bytes;

    // A byte whose frame would begin while the receiver is quiet is lost,
    // and so is the rest of the epoch.
    const Picos first = std::max(due, tx_.next_start());
    const double frame_ps = 10 * tx_.bit_picos();
    const std::size_t whole = original.size();
    std::size_t n = whole;
    for (std::size_t i = 0; i < n; ++i) {
        if (quiet_at(first + static_cast<Picos>(static_cast<double>(i) * frame_ps))) {
            n = i;
            break;
        }
    }
    original.resize(n);
    junk_mask_.resize(n);
    std::string line = original;
    flip_bits(line);
    if (!line.empty()) tx_.send(std::span(reinterpret_cast<const std::uint8_t *>(line.data()), line.size()), due);
    bytes_ += line.size();
    record(original, line, junk_mask_, due);

    Picos next;
    if (config_.continuous) {
        // Hand over the next epoch shortly before this one ends, so that the
        // line never idles between them; a lost epoch takes its own time.
        Picos end = n < whole ? first + static_cast<Picos>(static_cast<double>(whole) * frame_ps) : tx_.idle_at();
        next = std::max(due, end > ms(50) ? end - ms(50) : 0);
    } else {
        next = start_ + epochs_ * config_.epoch_period;
    }
    clock_.schedule(next, [this](Picos d) { send_epoch(d); });
}

void GpsReceiver::flip_bits(std::string &bytes)
{
    if (config_.bit_error_rate <= 0) return;
    std::geometric_distribution<std::uint64_t> gap(std::min(config_.bit_error_rate, 1.0));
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
            ++bits_flipped_;
            bits_to_next_flip_ = gap(rng_);
        }
        c = static_cast<char>(v);
    }
}

std::string GpsReceiver::junk()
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
        unsigned sum = 0;
        for (const char *p = body; *p; ++p) sum ^= static_cast<unsigned char>(*p);
        char tail[8];
        std::snprintf(tail, sizeof tail, "*%02X\r\n", sum ^ pick(1, 255));
        s = std::string("$") + body + tail;
        if (pick(0, 2) == 0) s.resize(pick(1, static_cast<unsigned>(s.size()) - 1));
        break;
    }
    }
    return s;
}

std::string GpsReceiver::with_garbage(const std::string &epoch)
{
    // Half the epochs get one burst, after one of their sentences.
    std::vector<std::size_t> ends;
    for (std::size_t p = epoch.find('\n'); p != std::string::npos; p = epoch.find('\n', p + 1)) ends.push_back(p + 1);
    if (ends.empty() || std::uniform_int_distribution<int>(0, 1)(rng_) == 0) return epoch;
    std::size_t at = ends[std::uniform_int_distribution<std::size_t>(0, ends.size() - 1)(rng_)];
    std::string j = junk();
    garbage_bytes_ += j.size();
    junk_mask_.insert(junk_mask_.begin() + static_cast<std::ptrdiff_t>(at), j.size(), true);
    return epoch.substr(0, at) + j + epoch.substr(at);
}

std::vector<GpsReceiver::Found> GpsReceiver::find_gga(std::string_view text)
{
    // Read as the firmware stores a window: unprintable bytes are NUL.
    auto at = [&](std::size_t k) -> char {
        if (k >= text.size()) return 0;
        unsigned char c = static_cast<unsigned char>(text[k]);
        return c >= 32 && c <= 126 ? static_cast<char>(c) : 0;
    };
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    auto address = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    std::vector<Found> found;
    for (std::size_t k = 4; k + 1 < text.size(); ++k) {
        if (at(k) != 'G' || at(k + 1) != 'A' || at(k - 4) != '$' || at(k + 2) != ',') continue;
        bool ok = true;
        for (std::size_t j = k - 3; j <= k + 1; ++j) ok = ok && address(at(j));
        if (!ok) continue;
        unsigned sum = 0;
        std::size_t j = k - 3;
        for (; at(j) != '*' && at(j) != 0 && at(j) != '$'; ++j) sum ^= static_cast<unsigned char>(at(j));
        if (at(j) != '*') continue;  // cut, or another sentence begins: never a position
        int hi = hex(at(j + 1)), lo = hex(at(j + 2));
        Found f{k - 4, std::min(j + 3, text.size()), {}, {}, hi >= 0 && lo >= 0 && static_cast<unsigned>(hi * 16 + lo) == sum};
        // Fields by commas from the address, as the reader counts them.
        std::string body(text.substr(k + 2, j - (k + 2)));
        std::vector<std::string> fields(1);
        for (char c : body) {
            if (c == ',') fields.emplace_back();
            else fields.back().push_back(c);
        }
        if (fields.size() > 2) f.lat = fields[2];
        if (fields.size() > 4) f.lon = fields[4];
        found.push_back(std::move(f));
    }
    return found;
}

void GpsReceiver::record(const std::string &sent, const std::string &line, const std::vector<bool> &junk, Picos at)
{
    const std::vector<Found> made = find_gga(sent);
    for (const Found &f : made) {
        bool whole_source = std::none_of(junk.begin() + static_cast<std::ptrdiff_t>(f.from),
                                         junk.begin() + static_cast<std::ptrdiff_t>(f.to), [](bool b) { return b; });
        // A sentence the source itself got wrong is no position it sent.
        if (!whole_source || !f.checksum_ok) continue;
        ++gga_sent_;
        if (sent.compare(f.from, f.to - f.from, line, f.from, f.to - f.from) != 0) ++gga_corrupted_;
        gga_.push_back({at, f.lat, f.lon, false});
    }
    if (line == sent) return;
    // Flipped bits keep every byte in its place: a sentence the line reads
    // with a right checksum, over bytes that differ from those sent, is one
    // that the checksum let through.
    for (const Found &f : find_gga(line)) {
        if (!f.checksum_ok) continue;
        if (sent.compare(f.from, f.to - f.from, line, f.from, f.to - f.from) == 0) continue;
        // Only a position other than the one sent in that place is news.
        bool same = std::any_of(made.begin(), made.end(),
                                [&](const Found &m) { return m.from == f.from && m.lat == f.lat && m.lon == f.lon; });
        if (!same) gga_.push_back({at, f.lat, f.lon, true});
    }
}

std::vector<std::string> GpsReceiver::split_epochs(std::string_view log)
{
    auto address_at = [&](std::size_t dollar) {
        std::size_t end = log.find_first_of(",*\r\n$", dollar + 1);
        return log.substr(dollar + 1, (end == std::string_view::npos ? log.size() : end) - dollar - 1);
    };
    std::vector<std::string> epochs;
    std::size_t first = log.find('$');
    if (first == std::string_view::npos) {
        if (!log.empty()) epochs.emplace_back(log);
        return epochs;
    }
    const std::string_view kind = address_at(first);
    std::size_t begin = 0;
    for (std::size_t p = log.find('$', first + 1); p != std::string_view::npos; p = log.find('$', p + 1)) {
        if (address_at(p) == kind) {
            epochs.emplace_back(log.substr(begin, p - begin));
            begin = p;
        }
    }
    epochs.emplace_back(log.substr(begin));
    return epochs;
}

}  // namespace sim
