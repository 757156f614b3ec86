// An SPI port of the chip as a master transmitter (SPI2 drives the LCD): its
// registers, the transmit buffer and the shift register, with each frame on the
// wire for its exact number of bit times at the configured clock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "device.h"
#include "fault_sink.h"
#include "gpio.h"
#include "rcc.h"
#include "scheduler.h"
#include "virtual_time.h"

namespace sim {

// One frame as it went over the wire.
struct SpiFrame {
    std::uint16_t value;  // as written to DR
    int bits;             // 8 or 16
    bool lsb_first;
    int mode;  // SPI mode 0..3: CPOL * 2 + CPHA
    Duration bit_time;
    Duration start;  // first clock edge
    Duration end;    // last bit clocked
};

class Spi final : public Device {
public:
    // miso: the pin the port reads its data input from.
    Spi(Scheduler& scheduler, FaultSink& faults, const Rcc& clocks, const PinLevels& pins,
        std::string name, PinId miso);

    std::string_view name() const override { return name_; }
    std::uintptr_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uintptr_t value) override;
    void reset() override;
    // SR changes when the frame on the wire completes.
    std::optional<Duration> next_change_of(std::uint32_t offset) const override {
        if (offset == 0x08 && shifting_) return shifting_->end;
        return offset == 0x0C ? std::nullopt : std::optional<Duration>(Duration::max());
    }

    // Completes the frames whose last bit lies at or before now.
    void sync();
    // The frame on the wire at this moment, if one is.
    const std::optional<SpiFrame>& shifting() const { return shifting_; }
    // One bit at the configured prescaler and the current APB1 clock.
    Duration bit_time() const;
    double clock_hz() const { return 1.0 / seconds(bit_time()); }
    // Called as each frame completes (the device on the bus).
    void set_receiver(std::function<void(const SpiFrame&)> receiver) {
        receiver_ = std::move(receiver);
    }

    // Consecutive identical reads of SR with nothing on the wire after which a
    // wait is taken for a hang: no transfer can set the flag it waits for.
    static constexpr int kHungPolls = 1000;

private:
    void update();
    void start_next(Duration at);
    bool enabled_master() const;
    std::uint32_t status() const;

    Scheduler& scheduler_;
    FaultSink& faults_;
    const Rcc& clocks_;
    const PinLevels& pins_;
    std::string name_;
    PinId miso_;
    std::uint32_t cr1_ = 0, cr2_ = 0, crcpr_ = 7, i2scfgr_ = 0, i2spr_ = 2;
    bool rxne_ = false, ovr_ = false;
    std::uint16_t rx_ = 0;
    std::optional<std::uint16_t> tx_;  // the transmit buffer; empty: TXE
    std::optional<SpiFrame> shifting_;
    std::function<void(const SpiFrame&)> receiver_;
    // Poll detection: SR read twice running with no other access between.
    std::optional<std::uint32_t> last_sr_read_;
    int idle_polls_ = 0;
    bool dr_read_since_sr_ = false;
};

}  // namespace sim
