// ADC1: power, calibration, the regular sequence (up to 16 ranks, each with its
// sample time), single or continuous, scan or not, started by SWSTART or by
// rewriting ADON; results go to the data register and, with DMA on, to DMA1
// channel 1.
//
// Conversions are laid out on virtual time from the moment the sequence started
// (one conversion lasts sample time + 12.5 ADC clocks, the ADC clock being RCC's)
// and are produced lazily: the board calls sync() at platform points once the next
// conversion the firmware could see is complete (sampling_due()), and the DMA ring is brought up to
// date there. The firmware reads the ring straight from RAM, and no virtual time passes between
// platform points, so what it reads is exact. Each input is evaluated once per
// sync, at that moment; noise is drawn per conversion. When every input of the
// sequence is steady and the ring holds a whole number of scans, one full pass
// leaves the ring as every later pass would: from then on a sync costs nothing
// until an input or a register changes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "analog.h"
#include "device.h"
#include "dma.h"
#include "fault_sink.h"
#include "rcc.h"
#include "scheduler.h"
#include "virtual_time.h"

namespace sim {

// What each of the 18 channels converts, as the board wires its inputs;
// nullopt for a channel with nothing on it.
inline constexpr int kAdcChannels = 18;
using AdcChannelInputs = std::array<std::optional<AnalogInput>, kAdcChannels>;

class Adc final : public Device, public DmaRequester {
public:
    Adc(const Scheduler& scheduler, FaultSink& faults, const Rcc& clocks, AnalogFrontEnd& analog,
        Dma& dma, const AdcChannelInputs& channels);

    std::string_view name() const override { return "ADC1"; }
    std::uintptr_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uintptr_t value) override;
    void reset() override;
    // CR2's calibration bits clear by themselves; SR and DR follow the conversions.
    std::optional<Duration> next_change_of(std::uint32_t offset) const override {
        if (offset == 0x08) {
            if (reset_calibration_done_) return reset_calibration_done_;
            return calibration_done_ ? calibration_done_ : std::optional<Duration>(Duration::max());
        }
        return offset == 0x00 || offset == 0x4C ? std::nullopt
                                                : std::optional<Duration>(Duration::max());
    }

    // Brings the conversions up to the board's present time.
    void sync() override;
    // Something the conversions depend on changed (inputs, DMA set-up): the ring
    // is no longer known to be settled.
    void invalidate() override;
    // The next conversion that the firmware could see (through the DMA ring);
    // it is produced at the first platform point at or after that moment.
    Duration sampling_due() const { return sampling_due_; }
    void clock_changed();

    bool converting() const { return running_; }
    // Ranks in the sequence being converted, and the timing as modelled.
    int sequence_length() const { return length_; }
    Duration conversion_time(int rank) const;  // rank 0..length-1
    Duration scan_time() const { return scan_; }
    // Conversions completed since start-up.
    std::uint64_t conversions() const;

    // Clocks RSTCAL and CAL take before the hardware clears them.
    static constexpr int kResetCalibrationClocks = 4;
    static constexpr int kCalibrationClocks = 83;

private:
    void start();
    void rebase();
    void stop();
    std::uint64_t completed_by(Duration t) const;
    Duration completion_of(std::uint64_t conversion) const;
    void produce(std::uint64_t first, std::uint64_t last);
    void schedule();
    int channel_at(int rank) const;
    int sample_clocks_x2(int channel) const;  // twice the sample time, in ADC clocks
    void map_inputs();
    std::uint16_t aligned(std::uint16_t code) const;
    std::uint16_t result_of(std::uint64_t conversion) const;
    bool dma_taking() const;
    void finish_calibration();

    const Scheduler& scheduler_;
    FaultSink& faults_;
    const Rcc& clocks_;
    AnalogFrontEnd& analog_;
    Dma& dma_;
    AdcChannelInputs channel_inputs_;
    Duration sampling_due_ = Duration::max();

    std::uint32_t sr_ = 0, cr1_ = 0, cr2_ = 0, smpr1_ = 0, smpr2_ = 0, sqr1_ = 0, sqr2_ = 0,
                  sqr3_ = 0;
    std::optional<Duration> reset_calibration_done_;
    std::optional<Duration> calibration_done_;

    // The running sequence: conversions base_ on start at start_, in ranks of
    // length_; finish_[r] is when rank r of a scan ends, from the scan's start.
    bool running_ = false;
    bool continuous_ = false;
    Duration start_{0};
    std::uint64_t base_ = 0;
    std::uint64_t scan_base_ = 0;
    std::uint64_t limit_ = 0;  // single mode: no conversion from here on
    int length_ = 0;
    std::array<int, 16> channels_{};
    std::array<std::optional<AnalogInput>, 16> inputs_{};  // what each rank reads
    std::array<Duration, 16> finish_{};
    Duration scan_{0};
    std::uint64_t done_ = 0;
    std::uint16_t data_ = 0;
    // Settling of the ring: DMA transfers written since the codes last changed,
    // and whether, with every input steady, nothing needs writing any more.
    std::array<std::uint16_t, 16> last_codes_{};
    std::uint64_t unchanged_written_ = 0;
    bool settled_ = false;
    bool codes_current_ = false;  // current_codes_ hold for the inputs as they are
    std::array<std::uint16_t, 16> current_codes_{};
};

}  // namespace sim
