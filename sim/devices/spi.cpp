#include "spi.h"

#include <cstdio>

#include "stm32f10x.h"

namespace sim {

using namespace spi_bits;

namespace {
constexpr std::uint32_t SR_OVR = 1u << 6;
constexpr std::uint32_t CR1_CRCEN = 1u << 13;
constexpr std::uint32_t I2SCFGR_I2SMOD = 1u << 11;
}  // namespace

Spi::Spi(Scheduler& scheduler, FaultSink& faults, const Rcc& clocks, const PinLevels& pins,
         std::string name, PinId miso)
    : scheduler_(scheduler),
      faults_(faults),
      clocks_(clocks),
      pins_(pins),
      name_(std::move(name)),
      miso_(miso) {}

Duration Spi::bit_time() const {
    const int br = static_cast<int>((cr1_ & CR1_BR) >> 3);
    return clocks_.pclk1_cycle() * (std::int64_t{2} << br);
}

bool Spi::enabled_master() const { return (cr1_ & CR1_SPE) != 0 && (cr1_ & CR1_MSTR) != 0; }

std::uint32_t Spi::status() const {
    std::uint32_t sr = 0;
    if (rxne_) sr |= SR_RXNE;
    if (!tx_) sr |= SR_TXE;
    if (ovr_) sr |= SR_OVR;
    if (shifting_ || tx_) sr |= SR_BSY;
    return sr;
}

// The transmit buffer moves into the shift register as soon as it is free; that
// is the moment TXE sets again.
void Spi::start_next(Duration at) {
    if (shifting_ || !tx_ || !enabled_master()) return;
    const Duration bit = bit_time();
    const int bits = (cr1_ & CR1_DFF) != 0 ? 16 : 8;
    shifting_ = SpiFrame{*tx_,
                         bits,
                         (cr1_ & CR1_LSBFIRST) != 0,
                         static_cast<int>(cr1_ & (CR1_CPOL | CR1_CPHA)),
                         bit,
                         at,
                         at + bit * bits};
    tx_.reset();
}

void Spi::update() {
    const Duration now = scheduler_.now();
    while (shifting_ && shifting_->end <= now) {
        const SpiFrame done = *shifting_;
        shifting_.reset();
        // The data input is a pin that the board drives as an output (the LCD's
        // data/command line): the port reads back its level on every bit.
        const bool high = pins_.level(miso_) == Level::High;
        if (rxne_) {
            ovr_ = true;  // the unread byte stays, the new one is lost
        } else {
            rx_ = high ? static_cast<std::uint16_t>(done.bits == 16 ? 0xFFFF : 0xFF) : 0;
            rxne_ = true;
        }
        start_next(done.end);
        if (receiver_) receiver_(done);
        scheduler_.notify();
    }
}

void Spi::sync() { update(); }

void Spi::reset() {
    update();  // frames already on the wire reached the LCD; the one shifting is cut off
    cr1_ = cr2_ = 0;
    crcpr_ = 7;
    i2scfgr_ = 0;
    i2spr_ = 2;
    rxne_ = ovr_ = false;
    rx_ = 0;
    tx_.reset();
    shifting_.reset();
    last_sr_read_.reset();
    idle_polls_ = 0;
    dr_read_since_sr_ = false;
}

std::uintptr_t Spi::read(std::uint32_t offset) {
    update();
    if (offset != 0x08) last_sr_read_.reset();
    switch (offset) {
        case 0x00: return cr1_;
        case 0x04: return cr2_;
        case 0x08: {
            std::uint32_t sr = status();
            // The same value read twice running with nothing on the wire is a poll
            // that no transfer will end.
            if (last_sr_read_ && *last_sr_read_ == sr) {
                if (shifting_) {
                    idle_polls_ = 0;
                } else if (++idle_polls_ >= kHungPolls) {
                    char text[128];
                    std::snprintf(
                        text, sizeof text,
                        "%s: the image polls SR (0x%02X) for a flag that no transfer will set",
                        name_.c_str(), sr);
                    faults_.raise_fault(text);
                }
            } else {
                idle_polls_ = 0;
            }
            if (dr_read_since_sr_) ovr_ = false;  // a read of DR, then of SR, clears OVR
            dr_read_since_sr_ = false;
            last_sr_read_ = sr;
            return sr;
        }
        case 0x0C:
            rxne_ = false;
            dr_read_since_sr_ = true;
            return rx_;
        case 0x10: return crcpr_;
        case 0x14:
        case 0x18: return 0;  // CRC off: the CRC registers stay cleared
        case 0x1C: return i2scfgr_;
        case 0x20: return i2spr_;
        default: faults_.unmodelled(*this, offset); return 0;
    }
}

void Spi::write(std::uint32_t offset, std::uintptr_t value) {
    update();
    last_sr_read_.reset();
    const auto v = static_cast<std::uint32_t>(value);
    switch (offset) {
        case 0x00:
            cr1_ = v & 0xFFFFu;
            if ((cr1_ & CR1_CRCEN) != 0)
                faults_.raise_fault(name_ + ": CRC calculation is not modelled");
            // A master whose software slave select reads low sees a mode fault and
            // drops out of master mode: it would never send a byte.
            if ((cr1_ & CR1_SPE) != 0 && (cr1_ & CR1_MSTR) != 0 && (cr1_ & CR1_SSM) != 0 &&
                (cr1_ & CR1_SSI) == 0)
                faults_.raise_fault(name_ +
                                    ": master mode fault, software slave select (SSI) is low");
            start_next(scheduler_.now());
            break;
        case 0x04: cr2_ = v & 0xE7u; break;
        case 0x08: break;  // the flags are cleared by the hardware sequences, not by writes
        case 0x0C:
            // A write while TXE is clear replaces the waiting frame.
            tx_ = static_cast<std::uint16_t>((cr1_ & CR1_DFF) != 0 ? v & 0xFFFFu : v & 0xFFu);
            start_next(scheduler_.now());
            break;
        case 0x10: crcpr_ = v & 0xFFFFu; break;
        case 0x14:
        case 0x18: break;  // read-only
        case 0x1C:
            i2scfgr_ = v & 0x0FBFu;
            if ((i2scfgr_ & I2SCFGR_I2SMOD) != 0)
                faults_.raise_fault(name_ + ": I2S mode is not modelled");
            break;
        case 0x20: i2spr_ = v & 0x03FFu; break;
        default: faults_.unmodelled(*this, offset);
    }
}

}  // namespace sim
