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

// Register offsets from the block's base and their fields, as the user
// manual names them.
namespace uart0_reg {
constexpr std::uint32_t kRbr = 0x00, kThr = 0x00, kDll = 0x00, kIer = 0x04, kDlm = 0x04, kIir = 0x08, kFcr = 0x08,
                        kLcr = 0x0C, kLsr = 0x14, kScr = 0x1C;

constexpr std::uint32_t kIerRbr = 1u << 0, kIerThre = 1u << 1, kIerRxLine = 1u << 2;
constexpr std::uint32_t kIerImplemented = kIerRbr | kIerThre | kIerRxLine;

// IIR bits 3..0: IntStatus (1 = nothing pending) and IntId, whose values are
// given with IntStatus clear. Bits 7..6 read 11 while the FIFOs are enabled.
constexpr std::uint32_t kIirIntStatus = 1u << 0;
constexpr std::uint32_t kIirRls = 0x6, kIirRda = 0x4, kIirCti = 0xC, kIirThre = 0x2;
constexpr std::uint32_t kIirFifoEnable = 3u << 6;

constexpr std::uint32_t kFcrFifoEnable = 1u << 0, kFcrRxFifoReset = 1u << 1, kFcrTxFifoReset = 1u << 2;
constexpr unsigned kFcrRxTriggerShift = 6;
constexpr std::uint32_t kFcrRxTrigger = 3u << kFcrRxTriggerShift;

// LCR: word length select is 5 + WLS data bits; SBS one or two stop bits.
constexpr std::uint32_t kLcrWls = 3u << 0, kLcrSbs = 1u << 2, kLcrPe = 1u << 3, kLcrBc = 1u << 6, kLcrDlab = 1u << 7;
constexpr unsigned kLcrPsShift = 4;
constexpr std::uint32_t kLcrPs = 3u << kLcrPsShift;

constexpr std::uint32_t kLsrRdr = 1u << 0, kLsrOe = 1u << 1, kLsrPe = 1u << 2, kLsrFe = 1u << 3, kLsrBi = 1u << 4,
                        kLsrThre = 1u << 5, kLsrTemt = 1u << 6, kLsrRxfe = 1u << 7;
// The error bits: with any of them set, a read of LSR changes what the next
// read gives.
constexpr std::uint32_t kLsrErrors = kLsrOe | kLsrPe | kLsrFe | kLsrBi | kLsrRxfe;

// P0.0 and P0.1 carry TXD0 and RXD0 in pin function 01.
constexpr unsigned kPinFunctionUart = 1;
}  // namespace uart0_reg

class Uart0 : public Peripheral {
public:
    static constexpr unsigned kTxBit = 0, kRxBit = 1;
    static constexpr unsigned kFifoDepth = 16;

    Uart0(Clock &clock, Gpio &gpio);
    const char *name() const override { return "UART0"; }
    RegRead read(std::uint32_t offset) override;
    bool write(std::uint32_t offset, std::uint32_t value) override;

    // Asked at every access the processor makes: kept up to date by each
    // change of what it depends on, not worked out when asked.
    bool irq_line() const { return irq_; }
    // LSR as a read would give it, without the read's side effects.
    std::uint32_t peek_lsr() const { return lsr(); }
    // LSR, while it has no error bit for a read to clear.
    std::optional<std::uint32_t> peek_steady(std::uint32_t offset) const override;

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

    // IIR's bits 3..0: IntStatus alone when nothing is pending.
    std::uint32_t interrupt_id() const;
    void update_irq() { irq_ = interrupt_id() != uart0_reg::kIirIntStatus; }
    RegRead read_register(std::uint32_t offset);
    bool write_register(std::uint32_t offset, std::uint32_t value);
    unsigned trigger_level() const;
    std::uint32_t lsr() const;
    void start_frame(Picos at);
    void end_frame(Picos at);
    std::optional<bool> txd_level(Picos t) const;
    Picos txd_next_change(Picos t) const;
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
    Picos line_free_at_ = 0;  // the last frame's last bit is over
    // The frame being shifted out, as its end tells the peer.
    std::uint8_t tx_byte_ = 0;
    Picos tx_start_ = 0, tx_end_ = 0;
    std::vector<TxListener> tx_listeners_;
    bool irq_ = false;
};

}  // namespace sim
