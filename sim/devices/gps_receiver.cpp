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
    }
    clock_.schedule(next, [this](Picos d) { send_epoch(d); });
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
