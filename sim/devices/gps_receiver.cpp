#include "devices/gps_receiver.h"

#include <algorithm>
#include <span>

namespace sim {

GpsReceiver::GpsReceiver(Clock &clock, const Config &config, EpochSource source)
    : clock_(clock),
      config_(config),
      source_(std::move(source)),
      tx_({.baud = 4800, .rate_error_pct = config.rate_error_pct, .keep_record = false}),
      line_([this](std::string_view bytes, Picos at) { return send_clean(bytes, at); })
{
}

void GpsReceiver::start(Picos at)
{
    start_ = at;
    clock_.schedule(at, [this](Picos due) { send_epoch(due); });
}

Picos GpsReceiver::send_clean(std::string_view bytes, Picos at)
{
    if (!bytes.empty()) tx_.send(std::span(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()), at);
    return tx_.idle_at();
}

void GpsReceiver::send_epoch(Picos due)
{
    std::optional<std::string> bytes = source_(epochs_, due);
    if (!bytes) {
        exhausted_ = true;
        return;
    }
    ++epochs_;
    const Picos free_at = line_(*bytes, due);
    Picos next;
    if (config_.continuous) {
        // Hand over the next epoch shortly before this one ends, so that the
        // line never idles between them.
        next = std::max(due, free_at > ms(50) ? free_at - ms(50) : 0);
    } else {
        next = start_ + epochs_ * config_.epoch_period;
        if (config_.hand_over_when_free) next = std::max(next, free_at);
    }
    clock_.schedule(next, [this](Picos d) { send_epoch(d); });
}

std::vector<std::string> GpsReceiver::split_epochs(std::string_view log)
{
    EpochStream stream(
        [log](char *buf, std::size_t n) mutable {
            n = std::min(n, log.size());
            std::copy_n(log.data(), n, buf);
            log.remove_prefix(n);
            return n;
        },
        std::string_view::npos);
    std::vector<std::string> epochs;
    while (auto e = stream.next()) epochs.push_back(std::move(*e));
    return epochs;
}

bool EpochStream::fill()
{
    if (ended_) return false;
    char chunk[16384];
    std::size_t n = read_(chunk, sizeof chunk);
    if (n == 0) {
        ended_ = true;
        return false;
    }
    buf_.append(chunk, n);
    return true;
}

std::optional<std::string_view> EpochStream::address_at(std::size_t dollar)
{
    std::size_t end = buf_.find_first_of(",*\r\n$", dollar + 1);
    if (end == std::string::npos) {
        if (!ended_ && buf_.size() < max_) return std::nullopt;
        end = buf_.size();
    }
    return std::string_view(buf_).substr(dollar + 1, end - dollar - 1);
}

std::optional<std::string> EpochStream::next()
{
    for (;;) {
        std::size_t dollar = buf_.find('$', scan_);
        if (dollar != std::string::npos) {
            auto address = address_at(dollar);
            if (address) {
                if (!kind_) {
                    // The first sentence sets the kind that begins an epoch.
                    kind_ = std::string(*address);
                } else if (dollar > 0 && *address == *kind_) {
                    std::string epoch = buf_.substr(0, dollar);
                    buf_.erase(0, dollar);
                    scan_ = 1;
                    return epoch;
                }
                scan_ = dollar + 1;
                continue;
            }
        } else {
            scan_ = buf_.size();
        }
        if (buf_.size() >= max_) {
            std::string epoch = buf_.substr(0, max_);
            buf_.erase(0, max_);
            scan_ = 0;
            return epoch;
        }
        if (!fill()) {
            if (dollar != std::string::npos) continue;  // its address now runs to the end
            if (buf_.empty()) return std::nullopt;
            std::string epoch = std::move(buf_);
            buf_.clear();
            scan_ = 0;
            return epoch;
        }
    }
}

}  // namespace sim
