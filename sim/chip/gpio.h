// Port 0 with its pin connect block. IOPIN reads the level of every pin:
// the output latch where the pin is a GPIO output, the level that a
// peripheral function drives (UART0's TXD), otherwise the level of the
// device attached to the pin (low when nothing is attached). Writing IOPIN
// loads the output latch; IOSET and IOCLR change only the bits written as 1.
#pragma once

#include <array>
#include <concepts>
#include <functional>
#include <vector>

#include "chip/clock.h"
#include "chip/peripheral.h"

namespace sim {

// What a device drives on a pin: its level at a time, and when that level
// can next change. next_change(t) is a time after t before which the level
// stays level(t); it may answer early, never late. A source that cannot
// tell (no next_change) is asked at every read of the pin.
struct PinSource {
    std::function<bool(Picos)> level;
    std::function<Picos(Picos)> next_change;

    PinSource() = default;
    PinSource(std::nullptr_t) {}
    template <class F>
        requires std::is_invocable_r_v<bool, F, Picos> && (!std::same_as<std::decay_t<F>, PinSource>)
    PinSource(F f) : level(std::move(f))
    {
    }
    PinSource(std::function<bool(Picos)> l, std::function<Picos(Picos)> next)
        : level(std::move(l)), next_change(std::move(next))
    {
    }
    explicit operator bool() const { return static_cast<bool>(level); }
};

// Register offsets from the blocks' bases and their fields, as the user
// manual names them.
namespace gpio_reg {
constexpr std::uint32_t kIopin = 0x00, kIoset = 0x04, kIodir = 0x08, kIoclr = 0x0C;
// Pin connect block: two bits of function per pin, P0.0..P0.15 in PINSEL0,
// P0.16..P0.31 in PINSEL1; function 00 is the GPIO line.
constexpr std::uint32_t kPinsel0 = 0x0, kPinsel1 = 0x4;
constexpr unsigned kPinsPerPinsel = 16, kPinselFieldBits = 2;
constexpr std::uint32_t kPinselField = 3;
constexpr unsigned kFunctionGpio = 0;
}  // namespace gpio_reg

class Gpio : public Peripheral {
public:
    using Source = PinSource;
    using Observer = std::function<void(unsigned bit, bool level, Picos t)>;
    using Driver = std::function<std::optional<bool>(unsigned function, Picos t)>;
    // When a level the peripheral drives may next change without a register
    // write or an event (a frame shifting out), as PinSource::next_change.
    using DriverNext = std::function<Picos(Picos t)>;

    explicit Gpio(const Clock &clock) : clock_(clock) {}
    const char *name() const override { return "GPIO port 0"; }
    RegRead read(std::uint32_t offset) override;
    bool write(std::uint32_t offset, std::uint32_t value) override;
    bool read_moves_lines(std::uint32_t) const override { return false; }

    // Pin connect block, at its own address.
    class PinConnect : public Peripheral {
    public:
        explicit PinConnect(Gpio &gpio) : gpio_(gpio) {}
        const char *name() const override { return "pin connect block"; }
        RegRead read(std::uint32_t offset) override;
        bool write(std::uint32_t offset, std::uint32_t value) override;
        bool read_moves_lines(std::uint32_t) const override { return false; }

    private:
        Gpio &gpio_;
    };
    PinConnect &pin_connect() { return pinsel_; }

    // Devices: a source drives a pin that the chip does not drive.
    void attach(unsigned bit, Source source);
    void detach(unsigned bit)
    {
        sources_.at(bit) = nullptr;
        attached_ &= ~(1u << bit);
    }
    // Observers see every change of a level the chip drives on the pins
    // among `bits` (all of them without), and only those: a change that no
    // observer listens to is not worked out at all. One that starts to
    // listen while the chip runs hears what changes from then on.
    void observe(std::uint32_t bits, Observer observer);
    void observe(Observer observer) { observe(~0u, std::move(observer)); }
    // Whether an observer listens to the pin: a peripheral that would make
    // events only to tell of its changes makes none when nobody does.
    bool listened(unsigned bit) const { return (listened_ >> bit) & 1; }
    // A peripheral that drives a pin in one of its functions.
    void set_driver(unsigned bit, Driver driver, DriverNext next = {})
    {
        drivers_.at(bit) = std::move(driver);
        driver_next_.at(bit) = std::move(next);
        with_driver_ |= 1u << bit;
    }
    // A peripheral's driven level changed at time t; observers hear of it.
    void driver_changed(unsigned bit, Picos t) { publish(1u << bit, t); }

    unsigned function(unsigned bit) const
    {
        using namespace gpio_reg;
        return (pinsel_word(bit) >> (kPinselFieldBits * (bit % kPinsPerPinsel))) & kPinselField;
    }
    bool chip_drives(unsigned bit) const;
    bool level(unsigned bit, Picos t) const;
    std::uint32_t levels(Picos t) const { return levels(t, ~0u); }
    // The levels of `bits` alone, the others read as 0.
    std::uint32_t levels(Picos t, std::uint32_t bits) const;
    // The earliest time after t at which a pin among `bits` may change level
    // other than at a register write or an event (kNever if none can).
    Picos next_change(std::uint32_t bits, Picos t) const;
    std::uint32_t iodir() const { return iodir_; }
    std::uint32_t latch() const { return latch_; }
    std::uint32_t pinsel(unsigned n) const { return pinsel_regs_[n]; }

private:
    std::uint32_t pinsel_word(unsigned bit) const { return pinsel_regs_[bit / gpio_reg::kPinsPerPinsel]; }
    std::optional<bool> driven_level(unsigned bit, Picos t) const;
    // What the device on the pin drives (low with none).
    bool device_level(unsigned bit, Picos t) const;
    // Runs a register change and tells observers about the pins it changed.
    template <class F> void change(F &&f);
    void publish(std::uint32_t candidates, Picos t);

    const Clock &clock_;
    PinConnect pinsel_{*this};
    std::uint32_t iodir_ = 0, latch_ = 0;
    std::array<std::uint32_t, 2> pinsel_regs_{};
    std::array<Source, 32> sources_{};
    std::array<Driver, 32> drivers_{};
    std::array<DriverNext, 32> driver_next_{};
    struct Listener {
        std::uint32_t bits;
        Observer observer;
    };
    std::vector<Listener> observers_;
    std::uint32_t listened_ = 0;  // bits some observer listens to
    std::array<std::optional<bool>, 32> published_{};  // last driven level told, of the listened bits
    std::uint32_t attached_ = 0;     // bits with a device source
    std::uint32_t with_driver_ = 0;  // bits a peripheral may drive
    std::uint32_t gpio_fn_ = ~0u;    // bits in their GPIO function
};

}  // namespace sim
