#include "chip/uart0.h"

#include <bit>
#include <cmath>

namespace sim {

using namespace uart0_reg;

namespace {
// A receiver samples each bit near its middle: beyond this rate mismatch the
// last bits of a 10-bit frame fall outside their cells.
constexpr double kRateTolerance = 0.04;
}  // namespace

Uart0::Uart0(Clock &clock, Gpio &gpio) : clock_(clock), gpio_(gpio)
{
    gpio_.set_driver(
        kTxBit,
        [this](unsigned function, Picos t) -> std::optional<bool> {
            if (function != kPinFunctionUart) return std::nullopt;
            return txd_level(t);
        },
        [this](Picos t) { return txd_next_change(t); });
}

unsigned Uart0::frame_bits() const
{
    unsigned data = 5 + (lcr_ & kLcrWls);
    unsigned parity = (lcr_ & kLcrPe) ? 1 : 0;
    unsigned stop = (lcr_ & kLcrSbs) ? 2 : 1;  // 1.5 for 5 data bits, rounded up here
    return 1 + data + parity + stop;
}

Picos Uart0::frame_time() const
{
    std::uint64_t pclks = std::uint64_t{16} * divisor() * frame_bits();
    return pclks * kPicosPerSecond / clock_.pclk_hz();
}

unsigned Uart0::trigger_level() const
{
    if (!(fcr_ & kFcrFifoEnable)) return 1;
    static constexpr unsigned kLevels[4] = {1, 4, 8, 14};
    return kLevels[(fcr_ & kFcrRxTrigger) >> kFcrRxTriggerShift];
}

std::optional<std::uint32_t> Uart0::peek_steady(std::uint32_t offset) const
{
    if (offset != uart0_reg::kLsr) return std::nullopt;
    const std::uint32_t v = lsr();
    if (v & uart0_reg::kLsrErrors) return std::nullopt;  // a read clears the error bits and overrun
    return v;
}

std::uint32_t Uart0::lsr() const
{
    std::uint32_t v = 0;
    if (!rx_.empty()) v |= kLsrRdr | rx_.front().errors;
    if (overrun_) v |= kLsrOe;
    for (const auto &c : rx_) {
        if (c.errors) v |= kLsrRxfe;
    }
    if (tx_fifo_.empty()) v |= kLsrThre;
    if (tx_idle()) v |= kLsrTemt;
    return v;
}

std::uint32_t Uart0::interrupt_id() const
{
    if ((ier_ & kIerRxLine) && (overrun_ || (!rx_.empty() && rx_.front().errors))) return kIirRls;
    if (ier_ & kIerRbr) {
        if (rx_.size() >= trigger_level()) return kIirRda;
        // Character time-out: something waits and nothing has moved for
        // about four character times.
        if (!rx_.empty() && timed_out_) return kIirCti;
    }
    if ((ier_ & kIerThre) && thre_pending_) return kIirThre;
    return kIirIntStatus;
}

// Every change of the state the interrupt depends on comes through here,
// the peer's receive() and the events of the transmitter and the time-out.
RegRead Uart0::read(std::uint32_t offset)
{
    auto v = read_register(offset);
    update_irq();
    return v;
}

bool Uart0::write(std::uint32_t offset, std::uint32_t value)
{
    const bool known = write_register(offset, value);
    update_irq();
    return known;
}

RegRead Uart0::read_register(std::uint32_t offset)
{
    bool dlab = lcr_ & kLcrDlab;
    switch (offset) {
    case kRbr:  // and DLL
        if (dlab) return divisor_ & 0xFF;
        if (!rx_.empty()) {
            rbr_last_ = rx_.front().value;
            rx_.pop_front();
            rx_activity_ = clock_.now();
            rearm_timeout();
        }
        return rbr_last_;
    case kIer: return dlab ? (divisor_ >> 8) & 0xFF : ier_;  // or DLM
    case kIir: {
        std::uint32_t id = interrupt_id();
        if (id == kIirThre) thre_pending_ = false;  // reading IIR clears THRE
        return ((fcr_ & kFcrFifoEnable) ? kIirFifoEnable : 0u) | id;
    }
    case kLcr: return lcr_;
    case kLsr: {
        std::uint32_t v = lsr();
        overrun_ = false;  // reading LSR clears the error bits
        if (!rx_.empty()) rx_.front().errors = 0;
        return v;
    }
    case kScr: return scr_;
    default: return std::nullopt;
    }
}

bool Uart0::write_register(std::uint32_t offset, std::uint32_t value)
{
    bool dlab = lcr_ & kLcrDlab;
    switch (offset) {
    case kThr:  // and DLL
        if (dlab) {
            divisor_ = (divisor_ & 0xFF00) | (value & 0xFF);
        } else {
            thre_pending_ = false;
            if (tx_fifo_.size() < kFifoDepth) tx_fifo_.push_back(static_cast<std::uint8_t>(value));
            if (!shifting_) start_frame(clock_.now());
        }
        return true;
    case kIer:  // or DLM
        if (dlab) {
            divisor_ = (divisor_ & 0x00FF) | ((value & 0xFF) << 8);
        } else {
            // Enabling THRE with the holding register empty raises it at once.
            if ((value & kIerThre) && !(ier_ & kIerThre) && tx_fifo_.empty()) thre_pending_ = true;
            ier_ = value & kIerImplemented;
        }
        return true;
    case kFcr:
        fcr_ = value & (kFcrRxTrigger | kFcrFifoEnable);
        if (value & kFcrRxFifoReset) {
            rx_.clear();
            rearm_timeout();
        }
        if (value & kFcrTxFifoReset) tx_fifo_.clear();
        return true;
    case kLcr: {
        bool was_break = lcr_ & kLcrBc;
        lcr_ = value & 0xFF;
        if (was_break != bool(lcr_ & kLcrBc)) gpio_.driver_changed(kTxBit, clock_.now());
        return true;
    }
    case kScr: scr_ = value & 0xFF; return true;
    default: return false;  // RBR/IIR/LSR are read-only, the rest not present
    }
}

void Uart0::start_frame(Picos at)
{
    std::uint8_t byte = tx_fifo_.front();
    tx_fifo_.pop_front();
    shifting_ = true;

    unsigned data = 5 + (lcr_ & kLcrWls);
    std::uint32_t payload = byte & ((1u << data) - 1);
    std::uint32_t levels = payload << 1;  // start bit 0
    unsigned n = 1 + data;
    if (lcr_ & kLcrPe) {
        bool ones_odd = std::popcount(payload) & 1;
        bool p = false;
        switch ((lcr_ & kLcrPs) >> kLcrPsShift) {
        case 0: p = !ones_odd; break;  // odd parity
        case 1: p = ones_odd; break;   // even parity
        case 2: p = true; break;       // forced 1
        case 3: p = false; break;      // forced 0
        }
        levels |= std::uint32_t{p} << n++;
    }
    unsigned stop = (lcr_ & kLcrSbs) ? 2 : 1;
    for (unsigned i = 0; i < stop; ++i) levels |= 1u << n++;

    Picos ft = frame_time();
    Frame f{at, ft / n, levels, n};
    frames_.push_back(f);
    while (frames_.size() > 2) frames_.pop_front();

    // Tell the pin's observers of every edge, at its own time. Nobody
    // listening, the line is only read (IOPIN), which txd_level() answers
    // from the frame: the bytes reach the peer without an event per edge.
    if (gpio_.listened(kTxBit)) {
        bool prev = true;
        for (unsigned i = 0; i < n; ++i) {
            bool lvl = (levels >> i) & 1;
            if (lvl != prev) {
                Picos t = at + i * f.bit;
                clock_.schedule(t, [this, t](Picos) { gpio_.driver_changed(kTxBit, t); });
            }
            prev = lvl;
        }
    }
    line_free_at_ = at + f.bit * n;
    tx_byte_ = byte;
    tx_start_ = at;
    tx_end_ = at + ft;
    clock_.schedule(tx_end_, [this](Picos) {
        for (auto &l : tx_listeners_) {
            if (gpio_.function(kTxBit) == kPinFunctionUart) l(tx_byte_, tx_start_, tx_end_);
        }
        end_frame(tx_end_);
    });
}

void Uart0::end_frame(Picos at)
{
    shifting_ = false;
    if (!tx_fifo_.empty()) {
        start_frame(at);
    } else {
        thre_pending_ = true;
    }
    update_irq();
}

std::optional<bool> Uart0::txd_level(Picos t) const
{
    if (lcr_ & kLcrBc) return false;  // break
    if (t >= line_free_at_) return true;  // idle
    for (const auto &f : frames_) {
        if (t >= f.start && t < f.start + f.bit * f.nbits) {
            return ((f.levels >> ((t - f.start) / f.bit)) & 1) != 0;
        }
    }
    return true;  // idle
}

Picos Uart0::txd_next_change(Picos t) const
{
    // A break ends at a register write, and a frame after the last one
    // starts at an event or a write; within a frame, at the next bit (an
    // early answer when it has the same level).
    if ((lcr_ & kLcrBc) || t >= line_free_at_) return kNever;
    for (const auto &f : frames_) {
        if (t < f.start) return f.start;
        if (t < f.start + f.bit * f.nbits) return f.start + ((t - f.start) / f.bit + 1) * f.bit;
    }
    return kNever;
}

void Uart0::receive(std::uint8_t byte, double sender_baud)
{
    if (gpio_.function(kRxBit) != kPinFunctionUart) return;  // RXD not on the pin
    RxChar c{byte, 0};
    if (std::abs(sender_baud / baud() - 1.0) > kRateTolerance || frame_bits() != 10) {
        c.errors = kLsrFe;
    }
    rx_activity_ = clock_.now();
    std::size_t depth = (fcr_ & kFcrFifoEnable) ? kFifoDepth : 1;
    if (rx_.size() >= depth) {
        overrun_ = true;  // the FIFO keeps what it has; the new byte is lost
    } else {
        rx_.push_back(c);
    }
    rearm_timeout();
    update_irq();
}

void Uart0::rearm_timeout()
{
    clock_.cancel(timeout_event_);
    timeout_event_ = 0;
    timed_out_ = false;
    if (rx_.empty()) return;
    timeout_event_ = clock_.schedule(rx_activity_ + 4 * frame_time(), [this](Picos) {
        timeout_event_ = 0;
        timed_out_ = true;
        update_irq();
    });
}

}  // namespace sim
