/*
 * Moves bytes from the data register through a one-byte buffer and the shift register into bytes_,
 * in virtual time. Nothing runs while a byte is on the line: its end is fixed when it starts, and
 * update(), called first by read(), write() and reset(), completes whatever has ended by then.
 * Status flags are therefore current only after update().
 */
#include "usart.h"

#include "stm32f10x.h"

namespace sim {

using namespace usart_bits;

Duration Usart::bit_time() const {
    // BRR is the bit length in bus cycles: 625 at 72 MHz gives 115200 baud.
    return clocks_.pclk2_cycle() * static_cast<std::int64_t>(brr_ & 0xFFFFu);
}

int Usart::frame_bits() const {
    const int data = (cr1_ & (1u << 12)) != 0 ? 9 : 8;
    const int stop = (cr2_ >> 12 & 3u) == 2 ? 2 : 1;
    // The start bit is the 1: with 8 data bits and one stop bit a frame is 10 bits.
    return 1 + data + stop;
}

std::string Usart::text() const {
    std::string out;
    out.reserve(bytes_.size());
    for (const auto& b : bytes_) out.push_back(static_cast<char>(b.value));
    return out;
}

void Usart::start_shift(std::uint8_t value, Duration at) {
    // A later change of BRR or the frame format does not affect a byte already shifting.
    shifting_ = SerialByte{value, at, at + bit_time() * frame_bits()};
}

void Usart::update() {
    Duration now = scheduler_.now();
    // Time stands still for the transmitter at the stall, so a byte ending later stays in the
    // shift register.
    if (const auto stall = stalls_at_; stall && *stall < now) now = *stall;
    while (shifting_ && shifting_->end <= now) {
        const SerialByte done = *shifting_;
        shifting_.reset();
        bytes_.push_back(done);
        if (listener_) listener_(done);
        scheduler_.notify();
        if (tdr_) {
            // The waiting byte starts where the last one ended, not at now, so bytes stay back to
            // back even when update() runs late.
            start_shift(*tdr_, done.end);
            tdr_.reset();
            sr_ |= SR_TXE;
        } else {
            sr_ |= SR_TC;
        }
    }
}

std::uintptr_t Usart::read(std::uint32_t offset) {
    update();
    switch (offset) {
        case 0x00: sr_read_since_write_ = true; return sr_;
        case 0x04: sr_ &= ~SR_RXNE; return rdr_;
        case 0x08: return brr_;
        case 0x0C: return cr1_;
        case 0x10: return cr2_;
        case 0x14: return cr3_;
        case 0x18: return gtpr_;
        default: faults_.unmodelled(*this, offset); return 0;
    }
}

void Usart::write(std::uint32_t offset, std::uintptr_t value) {
    update();
    const auto v = static_cast<std::uint32_t>(value);
    switch (offset) {
        // OR-ing in the complement protects the other flags, so a write cannot clear TXE.
        case 0x00: sr_ &= v | ~(SR_TC | SR_RXNE); break;  // TC and RXNE clear by writing 0
        case 0x04: {
            // Reading SR and then writing DR clears TC.
            if (sr_read_since_write_) sr_ &= ~SR_TC;
            sr_read_since_write_ = false;
            if ((cr1_ & CR1_UE) == 0 || (cr1_ & CR1_TE) == 0)
                break;  // transmitter off: the byte is lost
            const auto byte = static_cast<std::uint8_t>(v);
            // With the shift register free the byte bypasses the buffer, and TXE stays set.
            if (!shifting_) {
                start_shift(byte, scheduler_.now());
            } else {
                tdr_ = byte;  // a byte written while TXE is clear replaces the waiting one
                sr_ &= ~SR_TXE;
            }
            break;
        }
        case 0x08: brr_ = v & 0xFFFFu; break;
        case 0x0C: cr1_ = v & 0x3FFFu; break;
        case 0x10: cr2_ = v & 0x7F7Fu; break;
        case 0x14: cr3_ = v & 0x07FFu; break;
        case 0x18: gtpr_ = v & 0xFFFFu; break;
        default: faults_.unmodelled(*this, offset);
    }
}

void Usart::reset() {
    update();  // bytes already on the line stay sent; the one in the shift register is cut off
    // Captured bytes and the listener survive a reset.
    shifting_.reset();
    tdr_.reset();
    sr_ = 0x00C0;
    brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
    rdr_ = 0;
    sr_read_since_write_ = false;
}

void Usart::receive(std::uint8_t value) {
    rdr_ = value;
    sr_ |= SR_RXNE;
}

}  // namespace sim
