/*
 * Registers and transfer bookkeeping of DMA1 channel 1, which moves ADC1 results into the image's
 * RAM. The requester's transfers arrive late, so read, write and reset sync it before they touch
 * the channel's state. They come in through the header's deliver, which checks the setup, stores
 * the values that can still be seen in memory and advances the count. The position in the buffer
 * is length_ minus remaining_, and the same pair decides the half and complete flags.
 */
#include "dma.h"

#include <cstdio>

#include "stm32f10x.h"

namespace sim {

using namespace dma_bits;

namespace {
constexpr std::uint32_t kIsr = 0x00, kIfcr = 0x04;
constexpr std::uint32_t kCcr1 = 0x08, kCndtr1 = 0x0C, kCpar1 = 0x10, kCmar1 = 0x14;
constexpr std::uint32_t kGlobal = 1u << 0, kComplete = 1u << 1, kHalf = 1u << 2, kError = 1u << 3;
constexpr std::uint32_t kAdc1Data = ADC1_BASE + 0x4C;
}  // namespace

// Runs at the start of each batch that deliver serves and returns at the first mismatch, so one
// wrong setup raises one fault.
void Dma::check_source() {
    if ((ccr_ & CCR_DIR) != 0 || (ccr_ & CCR_MEM2MEM) != 0) {
        faults_.raise_fault(
            "DMA1 channel 1 serves ADC1 but is set to read memory; only peripheral-to-memory is "
            "modelled");
        return;
    }
    if (cpar_ != kAdc1Data) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "DMA1 channel 1 serves ADC1 but reads 0x%08X, not ADC1's data register",
                      cpar_);
        faults_.raise_fault(text);
        return;
    }
    if (cmar_ == 0) faults_.raise_fault("DMA1 channel 1 writes to memory address 0");
}

void Dma::advance(std::uint64_t transfers) {
    if (transfers == 0 || length_ == 0) return;
    const std::uint64_t done_before = length_ - remaining_;
    const std::uint64_t done_after = done_before + transfers;
    const std::uint64_t half = length_ / 2;
    // done_before lies inside the current pass, so the half mark to cross is this pass's if still
    // ahead, else the next one's. With length 10 and 6 done, 8 more reach 14 and leave the flag
    // alone, while 9 reach 15 and raise it.
    if (done_before < half ? done_after >= half : done_after >= length_ + half)
        isr_ |= kHalf | kGlobal;
    if (done_after >= length_) isr_ |= kComplete | kGlobal;
    if (circular()) {
        // Lands in 1 to length_, never 0: with 10 of 10 done it is 10 again, so the next pass
        // starts at position 0.
        remaining_ = static_cast<std::uint32_t>(length_ - done_after % length_);
    } else {
        remaining_ =
            static_cast<std::uint32_t>(length_ - std::min<std::uint64_t>(done_after, length_));
    }
}

void Dma::store(std::uint32_t position, std::uint16_t data) {
    // Data sizes of 8, 16 or 32 bits; a narrower peripheral side is zero-extended,
    // a narrower memory side keeps the low bits.
    const std::uint32_t psize = 1u << ((ccr_ & CCR_PSIZE) >> 8);
    const std::uint32_t msize = 1u << ((ccr_ & CCR_MSIZE) >> 10);
    const std::uint32_t word = psize == 1 ? (data & 0xFFu) : data;
    // With MINC the address steps by the memory size, not the peripheral's: position 3 with 16-bit
    // memory is cmar_ + 6. Without it each value lands on cmar_ itself.
    const std::uintptr_t address =
        cmar_ + ((ccr_ & CCR_MINC) != 0 ? std::uintptr_t{position} * msize : 0);
    switch (msize) {
        case 1: {
            const auto b = static_cast<std::uint8_t>(word);
            write_memory(address, &b, 1);
            break;
        }
        case 2: {
            const auto h = static_cast<std::uint16_t>(word);
            write_memory(address, &h, 2);
            break;
        }
        default: write_memory(address, &word, 4); break;
    }
}

void Dma::write_memory(std::uintptr_t address, const void* data, std::size_t size) {
    if (memory_.write_memory(address, data, size)) return;
    char text[96];
    std::snprintf(text, sizeof text, "DMA1 writes to 0x%08llX, outside RAM",
                  static_cast<unsigned long long>(address));
    faults_.raise_fault(text);
}

void Dma::reset() {
    sync_requester();  // conversions the ring took before the reset are in RAM
    isr_ = ccr_ = cndtr_ = 0;
    length_ = remaining_ = 0;
    cpar_ = 0;
    cmar_ = 0;
}

std::uintptr_t Dma::read(std::uint32_t offset) {
    sync_requester();
    switch (offset) {
        case kIsr: return isr_;
        case kIfcr: return 0;
        case kCcr1: return ccr_;
        case kCndtr1: return (ccr_ & CCR_EN) != 0 ? remaining_ : cndtr_;
        case kCpar1: return cpar_;
        case kCmar1: return cmar_;
        default: faults_.unmodelled(*this, offset); return 0;
    }
}

void Dma::write(std::uint32_t offset, std::uintptr_t value) {
    // Requests already due are served under the old settings; changing a register first would
    // apply the new ones to them.
    sync_requester();
    const auto v = static_cast<std::uint32_t>(value);
    switch (offset) {
        case kIsr: break;  // read-only
        case kIfcr:
            // Clearing the global flag clears all of the channel's flags.
            if ((v & kGlobal) != 0) isr_ &= ~(kGlobal | kComplete | kHalf | kError);
            isr_ &= ~(v & (kComplete | kHalf | kError));
            break;
        case kCcr1: {
            const bool was_on = (ccr_ & CCR_EN) != 0;
            ccr_ = v & 0x7FFFu;
            // Only the off-to-on edge latches the count, so other CCR writes to a running channel
            // do not restart its pass.
            if (!was_on && (ccr_ & CCR_EN) != 0) {
                length_ = cndtr_;
                remaining_ = cndtr_;
            } else if (was_on && (ccr_ & CCR_EN) == 0) {
                // The rest becomes the programmed count: stopped after 4 of 10, CNDTR reads 6, and
                // enabling again runs 6 transfers from position 0.
                cndtr_ = remaining_;
            }
            break;
        }
        case kCndtr1:
            if ((ccr_ & CCR_EN) == 0) cndtr_ = v & 0xFFFFu;  // read-only while the channel runs
            break;
        case kCpar1:
            if ((ccr_ & CCR_EN) == 0) cpar_ = v;
            break;
        case kCmar1:
            if ((ccr_ & CCR_EN) == 0) cmar_ = value;  // a host pointer: all of its width
            break;
        default: faults_.unmodelled(*this, offset); return;
    }
    if (requester_ != nullptr) requester_->invalidate();
}

}  // namespace sim
