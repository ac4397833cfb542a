// UART0 as far as the console uses it: divisor latch behind LCR bit 7, line
// format, 16-byte receive and transmit FIFOs with the receive trigger level,
// IER/IIR (line status, receive data available, character time-out, THRE,
// and "no interrupt pending"), LSR, and a transmitter that takes the real
// frame time at the programmed divisor: each frame lasts
// bits x 16 x divisor peripheral clocks. TXD and RXD reach the pins P0.0 and
// P0.1 only in their UART function (PINSEL0). The peer is told each byte sent
// with its start and end times, and hands received bytes in complete.
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include "chip/clock.h"
#include "chip/gpio.h"
#include "chip/peripheral.h"

namespace sim {

class Uart0 : public Peripheral {
public:
    static constexpr unsigned kTxBit = 0, kRxBit = 1;
    static constexpr unsigned kFifoDepth = 16;

    Uart0(Clock &clock, Gpio &gpio);
    const char *name() const override { return "UART0"; }
    std::optional<std::uint32_t> read(std::uint32_t offset) override;
    bool write(std::uint32_t offset, std::uint32_t value) override;

    bool irq_line() const { return interrupt_id() != 1; }
    // LSR as a read would give it, without the read's side effects.
    std::uint32_t peek_lsr() const { return lsr(); }

    // Line settings as programmed.
    unsigned divisor() const { return divisor_ ? divisor_ : 1; }
    double baud() const { return clock_.pclk_hz() / (16.0 * divisor()); }
    unsigned frame_bits() const;
    Picos frame_time() const;

    // Peer side. A byte sent: its value and when its start bit began and its
    // last stop bit ended.
    using TxListener = std::function<void(std::uint8_t byte, Picos start, Picos end)>;
    void on_transmit(TxListener listener) { tx_listeners_.push_back(std::move(listener)); }
    // A byte that has just arrived complete on RXD, sent 8N1 at sender_baud.
    // A rate too far from ours arrives as a framing error.
    void receive(std::uint8_t byte, double sender_baud);

    std::size_t rx_count() const { return rx_.size(); }
    bool tx_idle() const { return tx_fifo_.empty() && !shifting_; }

private:
    struct RxChar {
        std::uint8_t value;
        std::uint8_t errors;  // LSR bits 2..4 (parity, framing, break)
    };
    struct Frame {
        Picos start, bit;
        std::uint32_t levels;  // bit i = level of bit time i
        unsigned nbits;
    };

    // IIR's bits 3..0: 1 when nothing is pending.
    std::uint32_t interrupt_id() const;
    unsigned trigger_level() const;
    std::uint32_t lsr() const;
    void start_frame(Picos at);
    void end_frame(Picos at);
    std::optional<bool> txd_level(Picos t) const;
    // The character time-out is an event: due four character times after
    // the last move in or out of the receive FIFO while it holds something.
    void rearm_timeout();

    Clock &clock_;
    Gpio &gpio_;
    std::uint32_t ier_ = 0, lcr_ = 0, fcr_ = 0, scr_ = 0;
    std::uint32_t divisor_ = 1;
    std::deque<RxChar> rx_;
    std::uint8_t rbr_last_ = 0;
    bool overrun_ = false;
    Picos rx_activity_ = 0;  // last character in or out of the receive FIFO
    std::uint64_t timeout_event_ = 0;
    bool timed_out_ = false;
    std::deque<std::uint8_t> tx_fifo_;
    bool shifting_ = false;
    bool thre_pending_ = false;
    std::deque<Frame> frames_;  // the frame on the line and the one before it
    std::vector<TxListener> tx_listeners_;
};

}  // namespace sim
