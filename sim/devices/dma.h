// DMA controller 1. Channel 1, the one ADC1 requests, is modelled: peripheral to
// memory, normal or circular, into the firmware's own RAM (CMAR holds a host
// pointer on the virtual board). The other six channels are not on this board's
// path; touching them is an unmodelled access.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "device.h"
#include "fault_sink.h"

namespace sim {

// The memory a channel writes into: the image's RAM as its core holds it (a
// host pointer on the host core, a guest address on the ARM core). False when
// the range is not RAM.
class DmaMemory {
public:
    DmaMemory() = default;
    DmaMemory(const DmaMemory&) = delete;
    DmaMemory& operator=(const DmaMemory&) = delete;
    virtual bool write_memory(std::uintptr_t address, const void* data, std::size_t size) = 0;

protected:
    ~DmaMemory() = default;
};

// The peripheral whose requests channel 1 serves. Its transfers are produced
// lazily, so the channel brings it up to date before its own state is read or
// changed, and tells it when a change of the channel may change what it writes.
class DmaRequester {
public:
    DmaRequester() = default;
    DmaRequester(const DmaRequester&) = delete;
    DmaRequester& operator=(const DmaRequester&) = delete;
    virtual void sync() = 0;
    virtual void invalidate() = 0;

protected:
    ~DmaRequester() = default;
};

class Dma final : public Device {
public:
    Dma(FaultSink& faults, DmaMemory& memory) : faults_(faults), memory_(memory) {}
    // Wired by the board: the ADC on channel 1.
    void connect(DmaRequester& requester) { requester_ = &requester; }

    std::string_view name() const override { return "DMA1"; }
    std::uintptr_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uintptr_t value) override;
    void reset() override;

    // Whether channel 1 serves a request now (enabled, and in normal mode not yet done).
    bool channel1_ready() const { return (ccr_ & kEnable) != 0 && (circular() || remaining_ > 0); }
    bool circular() const { return (ccr_ & kCircular) != 0; }
    // Transfers per pass (the CNDTR value the channel was enabled with) and still to go.
    std::uint32_t length() const { return length_; }
    std::uint32_t remaining() const { return remaining_; }
    std::uintptr_t memory_address() const { return cmar_; }

    // Serves `count` requests of ADC1 in order; value(k) is the data register at
    // request k, asked for in increasing k, each once. In circular mode only the
    // last pass can still be seen in memory, so the earlier requests only move the
    // pointer: hours of conversions cost at most one pass of writes.
    template <class Value>
    void deliver(std::uint64_t count, Value&& value);
    // The memory that channel 1 writes while it runs: start address and bytes.
    std::optional<std::pair<std::uintptr_t, std::uintptr_t>> memory_window() const {
        if ((ccr_ & kEnable) == 0) return std::nullopt;
        const std::uintptr_t step = (ccr_ & kMinc) != 0 ? (1u << ((ccr_ >> 10) & 3)) : 0;
        return std::pair{cmar_, std::max<std::uintptr_t>(step * length_, 4)};
    }
    // The same requests when memory already holds what they would write.
    void skip(std::uint64_t count) { advance(served(count)); }

private:
    static constexpr std::uint32_t kEnable = 1u << 0, kCircular = 1u << 5, kMinc = 1u << 7,
                                   kSizes = 0xFu << 8, kHalfwordSizes = 0x5u << 8;
    std::uint64_t served(std::uint64_t count) const {
        return circular() ? count : std::min<std::uint64_t>(count, remaining_);
    }
    void check_source();
    void advance(std::uint64_t transfers);
    void store(std::uint32_t position, std::uint16_t data);

    void sync_requester() {
        if (requester_ != nullptr) requester_->sync();
    }

    FaultSink& faults_;
    DmaMemory& memory_;
    DmaRequester* requester_ = nullptr;
    std::uint32_t isr_ = 0;
    std::uint32_t ccr_ = 0;
    std::uint32_t cndtr_ = 0;   // as programmed
    std::uint32_t length_ = 0;  // latched at enable
    std::uint32_t remaining_ = 0;
    std::uint32_t cpar_ = 0;
    std::uintptr_t cmar_ = 0;
    // Into the image's RAM; a store outside it ends the run.
    void write_memory(std::uintptr_t address, const void* data, std::size_t size);
};

template <class Value>
void Dma::deliver(std::uint64_t count, Value&& value) {
    if (!channel1_ready() || count == 0) return;
    check_source();
    const std::uint64_t n = served(count);
    // Requests that a later one of the same batch overwrites are not written.
    const std::uint64_t hidden = circular() && n > length_ ? n - length_ : 0;
    advance(hidden);
    const bool halfwords = (ccr_ & (kMinc | kSizes)) == (kMinc | kHalfwordSizes);
    std::uint64_t k = hidden;
    while (k < n) {
        // Up to the end of the pass, where the pointer wraps or the channel stops.
        const std::uint32_t position = length_ - remaining_;
        const auto run = static_cast<std::uint32_t>(std::min<std::uint64_t>(n - k, remaining_));
        if (halfwords) {
            // A pass at a time into the image's RAM, through a buffer of its own.
            std::array<std::uint16_t, 64> chunk;
            for (std::uint32_t done = 0; done < run;) {
                const auto part = std::min<std::uint32_t>(run - done, chunk.size());
                for (std::uint32_t i = 0; i < part; ++i) chunk[i] = value(k + done + i);
                write_memory(cmar_ + 2 * std::uintptr_t{position + done}, chunk.data(),
                             2 * std::size_t{part});
                done += part;
            }
        } else {
            for (std::uint32_t i = 0; i < run; ++i) store(position + i, value(k + i));
        }
        advance(run);
        k += run;
    }
}

}  // namespace sim
