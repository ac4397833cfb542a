#include "chip/gpio.h"

#include <algorithm>

namespace sim {

using namespace gpio_reg;

std::optional<bool> Gpio::driven_level(unsigned bit, Picos t) const
{
    unsigned f = function(bit);
    if (f == kFunctionGpio) {
        if (iodir_ & (1u << bit)) return (latch_ >> bit) & 1;
        return std::nullopt;
    }
    if (drivers_[bit]) return drivers_[bit](f, t);
    return std::nullopt;
}

bool Gpio::chip_drives(unsigned bit) const { return driven_level(bit, clock_.now()).has_value(); }

bool Gpio::device_level(unsigned bit, Picos t) const
{
    const Source &s = sources_[bit];
    return s ? s.level(t) : false;
}

bool Gpio::level(unsigned bit, Picos t) const
{
    if (auto d = driven_level(bit, t)) return *d;
    return device_level(bit, t);
}

Picos Gpio::next_change(std::uint32_t bits, Picos t) const
{
    Picos next = kNever;
    for (std::uint32_t ask = bits & (attached_ | with_driver_); ask; ask &= ask - 1) {
        const auto bit = static_cast<unsigned>(__builtin_ctz(ask));
        if (driven_level(bit, t)) {
            // A GPIO output changes at register writes; a peripheral's line
            // may change by itself.
            const auto &f = driver_next_[bit];
            if (function(bit) != kFunctionGpio && f) next = std::min(next, std::max(f(t), t + 1));
            continue;
        }
        if (!((attached_ >> bit) & 1)) continue;
        const auto &f = sources_[bit].next_change;
        if (!f) return t + 1;
        next = std::min(next, std::max(f(t), t + 1));
    }
    return next;
}

std::uint32_t Gpio::levels(Picos t, std::uint32_t bits) const
{
    // The hot path of every polling loop: only pins with something behind
    // them are asked.
    const std::uint32_t outputs = iodir_ & gpio_fn_;
    const std::uint32_t peripheral = with_driver_ & ~gpio_fn_ & bits;
    std::uint32_t v = latch_ & outputs & bits;
    for (std::uint32_t ask = peripheral; ask; ask &= ask - 1) {
        const auto bit = static_cast<unsigned>(__builtin_ctz(ask));
        const std::optional<bool> d = drivers_[bit](function(bit), t);
        if (d ? *d : device_level(bit, t)) v |= 1u << bit;
    }
    for (std::uint32_t ask = attached_ & ~outputs & ~peripheral & bits; ask; ask &= ask - 1) {
        const auto bit = static_cast<unsigned>(__builtin_ctz(ask));
        if (device_level(bit, t)) v |= 1u << bit;
    }
    return v;
}

void Gpio::attach(unsigned bit, Source source)
{
    sources_.at(bit) = std::move(source);
    if (sources_[bit]) attached_ |= 1u << bit;
    else attached_ &= ~(1u << bit);
}

void Gpio::observe(std::uint32_t bits, Observer observer)
{
    // A pin nobody listened to has told nobody: what it drives now is what
    // a new listener has heard of so far.
    for (std::uint32_t fresh = bits & ~listened_; fresh; fresh &= fresh - 1) {
        const auto bit = static_cast<unsigned>(__builtin_ctz(fresh));
        published_[bit] = driven_level(bit, clock_.now());
    }
    listened_ |= bits;
    observers_.push_back({bits, std::move(observer)});
}

void Gpio::publish(std::uint32_t candidates, Picos t)
{
    for (candidates &= listened_; candidates; candidates &= candidates - 1) {
        const auto bit = static_cast<unsigned>(__builtin_ctz(candidates));
        std::optional<bool> d = driven_level(bit, t);
        if (d == published_[bit]) continue;
        published_[bit] = d;
        // A pin the chip lets go of shows what the device drives.
        bool lvl = d ? *d : level(bit, t);
        for (auto &o : observers_) {
            if ((o.bits >> bit) & 1) o.observer(bit, lvl, t);
        }
    }
}

template <class F> void Gpio::change(F &&f)
{
    f();
    if (listened_) publish(listened_, clock_.now());
}

RegRead Gpio::read(std::uint32_t offset)
{
    switch (offset) {
    case kIopin: return levels(clock_.now());
    case kIoset: return latch_;
    case kIodir: return iodir_;
    default: return std::nullopt;  // IOCLR is write-only
    }
}

bool Gpio::write(std::uint32_t offset, std::uint32_t value)
{
    switch (offset) {
    case kIopin: change([&] { latch_ = value; }); return true;
    case kIoset: change([&] { latch_ |= value; }); return true;
    case kIodir: change([&] { iodir_ = value; }); return true;
    case kIoclr: change([&] { latch_ &= ~value; }); return true;
    default: return false;
    }
}

RegRead Gpio::PinConnect::read(std::uint32_t offset)
{
    if (offset == kPinsel0 || offset == kPinsel1) return gpio_.pinsel_regs_[offset / 4];
    return std::nullopt;
}

bool Gpio::PinConnect::write(std::uint32_t offset, std::uint32_t value)
{
    if (offset != kPinsel0 && offset != kPinsel1) return false;
    gpio_.change([&] {
        gpio_.pinsel_regs_[offset / 4] = value;
        gpio_.gpio_fn_ = 0;
        for (unsigned bit = 0; bit < 32; ++bit) {
            if (gpio_.function(bit) == kFunctionGpio) gpio_.gpio_fn_ |= 1u << bit;
        }
    });
    return true;
}

}  // namespace sim
