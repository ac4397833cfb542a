#include "devices/terminal.h"

namespace sim {

ConsoleTerminal::ConsoleTerminal(Chip &chip, double baud) : chip_(chip), baud_(baud)
{
    chip_.uart0.on_transmit([this](std::uint8_t v, Picos start, Picos end) {
        ++received_;
        const Byte b{v, start, end};
        for (auto &f : listeners_) f(b);
    });
}

void ConsoleTerminal::send(std::string_view bytes, Picos at)
{
    const auto frame = static_cast<Picos>(10.0 * 1e12 / baud_ + 0.5);
    Picos t = std::max(at, tx_free_at_);
    for (char ch : bytes) {
        t += frame;
        auto v = static_cast<std::uint8_t>(ch);
        chip_.clock.schedule(t, [this, v](Picos) { chip_.uart0.receive(v, baud_); });
    }
    tx_free_at_ = t;
}

ConsoleRecord::ConsoleRecord(ConsoleTerminal &terminal)
{
    terminal.on_byte([this](const ConsoleTerminal::Byte &b) { bytes_.push_back(b); });
}

std::string ConsoleRecord::text() const
{
    std::string s;
    s.reserve(bytes_.size());
    for (const auto &b : bytes_) s.push_back(static_cast<char>(b.value));
    return s;
}

}  // namespace sim
