// USART1 as a transmitter: the data register, the shift register and the line,
// with every byte captured at the virtual time it occupied the line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device.h"
#include "fault_sink.h"
#include "rcc.h"
#include "scheduler.h"
#include "virtual_time.h"

namespace sim {

struct SerialByte {
    std::uint8_t value;
    Duration start;  // start bit begins
    Duration end;    // stop bit ends
};

class Usart final : public Device {
public:
    // stalls_at: from then on the transmitter never completes a byte (its clock
    // has stopped), a fault a board may be built with.
    Usart(Scheduler& scheduler, FaultSink& faults, const Rcc& clocks,
          std::optional<Duration> stalls_at = std::nullopt)
        : scheduler_(scheduler), faults_(faults), clocks_(clocks), stalls_at_(stalls_at) {}

    std::string_view name() const override { return "USART1"; }
    std::uintptr_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uintptr_t value) override;
    void reset() override;
    // SR changes when the byte on the line completes.
    std::optional<Duration> next_change_of(std::uint32_t offset) const override {
        if (offset == 0x00 && shifting_) {
            // A transmitter whose clock has stopped never completes its byte: a poll
            // waits for whatever comes next (a tick, the watchdog).
            if (const auto stall = stalls_at(); stall && shifting_->end > *stall)
                return Duration::max();
            return shifting_->end;
        }
        return offset == 0x04 ? std::nullopt : std::optional<Duration>(Duration::max());
    }

    const std::vector<SerialByte>& bytes() const { return bytes_; }
    // A tool that runs for days keeps the bytes it was given by the listener.
    void forget_bytes() { bytes_.clear(); }
    std::string text() const;  // every byte sent so far, as characters
    // Length of one bit on the line with the current divisor and bus clock.
    Duration bit_time() const;
    double baud() const { return 1.0 / seconds(bit_time()); }
    // Called as each byte completes (a pseudo-terminal, a live view).
    void set_listener(std::function<void(const SerialByte&)> listener) {
        listener_ = std::move(listener);
    }
    // A byte arriving on RX (PA10): it sets RXNE; the images never read it.
    void receive(std::uint8_t value);

private:
    std::optional<Duration> stalls_at() const { return stalls_at_; }
    void update();
    void start_shift(std::uint8_t value, Duration at);
    int frame_bits() const;

    Scheduler& scheduler_;
    FaultSink& faults_;
    const Rcc& clocks_;
    std::optional<Duration> stalls_at_;
    std::uint32_t sr_ = 0x00C0;  // TXE and TC set at reset
    std::uint32_t brr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0, gtpr_ = 0;
    std::uint8_t rdr_ = 0;
    std::optional<std::uint8_t> tdr_;
    std::optional<SerialByte> shifting_;
    bool sr_read_since_write_ = false;
    std::vector<SerialByte> bytes_;
    std::function<void(const SerialByte&)> listener_;
};

}  // namespace sim
