#include "adc.h"

#include <algorithm>

#include "dma.h"
#include "stm32f10x.h"

namespace sim {

using namespace adc_bits;

namespace {
constexpr std::uint32_t kSr = 0x00, kCr1 = 0x04, kCr2 = 0x08, kSmpr1 = 0x0C, kSmpr2 = 0x10,
                        kSqr1 = 0x2C, kSqr2 = 0x30, kSqr3 = 0x34, kDr = 0x4C;
constexpr std::uint32_t kEoc = 1u << 1, kStrt = 1u << 4;
constexpr std::uint32_t kSwstartTrigger = 7u << 17;
// Sample times of the SMPR codes, doubled (1.5 to 239.5 clocks); a conversion adds 12.5.
constexpr std::array<int, 8> kSampleX2{3, 15, 27, 57, 83, 111, 143, 479};
constexpr int kConversionX2 = 25;
constexpr Duration kNever = Duration::max();
}  // namespace

Adc::Adc(const Scheduler& scheduler, FaultSink& faults, const Rcc& clocks, AnalogFrontEnd& analog,
         Dma& dma, const AdcChannelInputs& channels)
    : scheduler_(scheduler),
      faults_(faults),
      clocks_(clocks),
      analog_(analog),
      dma_(dma),
      channel_inputs_(channels) {
    // A changed input may still convert to the codes the ring already holds (a
    // bay's current moving by less than a step): produce() compares the codes, so
    // only the settled shortcut is dropped here, not the count of unchanged writes.
    analog_.set_change_hook([this] {
        sync();
        settled_ = false;
        codes_current_ = false;
        schedule();
    });
}

int Adc::channel_at(int rank) const {
    if (rank < 6) return static_cast<int>(sqr3_ >> (5 * rank) & 0x1Fu);
    if (rank < 12) return static_cast<int>(sqr2_ >> (5 * (rank - 6)) & 0x1Fu);
    return static_cast<int>(sqr1_ >> (5 * (rank - 12)) & 0x1Fu);
}

int Adc::sample_clocks_x2(int channel) const {
    const std::uint32_t code =
        channel > 9 ? smpr1_ >> (3 * (channel - 10)) : smpr2_ >> (3 * channel);
    return kSampleX2[code & 7u];
}

Duration Adc::conversion_time(int rank) const {
    return rank == 0 ? finish_[0] : finish_[rank] - finish_[rank - 1];
}

void Adc::map_inputs() {
    for (int r = 0; r < length_; ++r) {
        const int channel = channels_[r];
        // The two internal channels read nothing while their sensor is off.
        const bool sensor_off = (channel == 16 || channel == 17) && (cr2_ & CR2_TSVREFE) == 0;
        inputs_[r] = sensor_off               ? std::nullopt
                     : channel < kAdcChannels ? channel_inputs_[static_cast<std::size_t>(channel)]
                                              : std::nullopt;
    }
}

std::uint16_t Adc::aligned(std::uint16_t code) const {
    return (cr2_ & CR2_ALIGN) != 0 ? static_cast<std::uint16_t>(code << 4) : code;
}

bool Adc::dma_taking() const { return (cr2_ & CR2_DMA) != 0 && dma_.channel1_ready(); }

// A new timeline from now with the present registers; the conversion count goes on.
void Adc::rebase() {
    // Noise and glitches count scans: a scan cut short by the change counts as one.
    if (length_ > 0) {
        const auto len = static_cast<std::uint64_t>(length_);
        scan_base_ += (done_ - base_ + len - 1) / len;
    }
    length_ = (cr1_ & CR1_SCAN) != 0 ? static_cast<int>((sqr1_ >> 20 & 0xFu) + 1) : 1;
    const Duration clock = clocks_.adc_cycle();
    Duration at{0};
    for (int r = 0; r < length_; ++r) {
        channels_[r] = channel_at(r);
        // Sample time plus 12.5 clocks is a whole number of clocks.
        at += clock * ((sample_clocks_x2(channels_[r]) + kConversionX2) / 2);
        finish_[r] = at;
    }
    scan_ = at;
    map_inputs();
    start_ = scheduler_.now();
    base_ = done_;
    continuous_ = (cr2_ & CR2_CONT) != 0;
    if (!continuous_) limit_ = base_ + static_cast<std::uint64_t>(length_);
    invalidate();
}

void Adc::start() {
    if (running_ && continuous_) return;  // a trigger while converting continuously is ignored
    running_ = true;
    sr_ |= kStrt;
    rebase();
}

void Adc::stop() {
    running_ = false;
    schedule();
}

std::uint64_t Adc::completed_by(Duration t) const {
    if (!running_ || t < start_) return done_;
    const Duration d = t - start_;
    const std::int64_t scans = d / scan_;
    const Duration rem = d - scan_ * scans;
    const auto in_scan =
        std::upper_bound(finish_.begin(), finish_.begin() + length_, rem) - finish_.begin();
    std::uint64_t count = base_ +
                          static_cast<std::uint64_t>(scans) * static_cast<std::uint64_t>(length_) +
                          static_cast<std::uint64_t>(in_scan);
    if (!continuous_) count = std::min(count, limit_);
    return count;
}

std::uint64_t Adc::conversions() const { return completed_by(scheduler_.now()); }

Duration Adc::completion_of(std::uint64_t conversion) const {
    const std::uint64_t rel = conversion - base_;
    const auto len = static_cast<std::uint64_t>(length_);
    return start_ + scan_ * static_cast<std::int64_t>(rel / len) + finish_[rel % len];
}

std::uint16_t Adc::result_of(std::uint64_t conversion) const {
    const auto len = static_cast<std::uint64_t>(length_);
    const std::uint64_t rel = conversion - base_;
    const auto input = inputs_[rel % len];
    if (!input) return 0;
    return aligned(analog_.sample(*input, analog_.voltage(*input, scheduler_.now()), conversion,
                                  scan_base_ + rel / len));
}

void Adc::produce(std::uint64_t first, std::uint64_t last) {
    const auto len = static_cast<std::uint64_t>(length_);
    const Duration now = scheduler_.now();
    if (!dma_taking()) {
        // Nobody reads the data register in between: only the last result is left.
        data_ = result_of(last - 1);
        sr_ |= kEoc;
        return;
    }
    if (settled_) {
        dma_.skip(last - first);
        data_ = result_of(last - 1);
        return;
    }
    // Each input once per fill, at this moment: its conversions differ only by noise.
    // Inputs held at constant, quiet voltages convert to the same codes until the
    // front end or the registers change: those codes are kept between fills.
    const int shift = (cr2_ & CR2_ALIGN) != 0 ? 4 : 0;
    std::array<AnalogFrontEnd::Draw, 16> draws;
    std::array<std::uint16_t, 16> codes = current_codes_;
    bool steady = true, noisy = false;
    if (!codes_current_) {
        codes = {};
        for (int r = 0; r < length_; ++r) {
            const auto input = inputs_[r];
            if (!input) continue;  // nothing connected: 0 V
            draws[r] = analog_.draw(*input, analog_.voltage(*input, now));
            steady = steady && analog_.steady(*input);
            if (draws[r].fixed() >= 0) {
                codes[r] = static_cast<std::uint16_t>(draws[r].fixed() << shift);
            } else {
                noisy = true;
            }
        }
        codes_current_ = steady && !noisy;
        current_codes_ = codes;
    }
    // Rank and scan of the next conversion are kept by counting: no division per sample.
    std::uint64_t expected = ~std::uint64_t{0};
    std::uint64_t rank = 0, scan = 0;
    const auto locate = [&](std::uint64_t k) {
        if (k != expected) {
            rank = (first + k - base_) % len;
            scan = scan_base_ + (first + k - base_) / len;
        }
        expected = k + 1;
    };
    const auto step = [&] {
        if (++rank == len) {
            rank = 0;
            ++scan;
        }
    };
    // A pass of the ring written with the same codes leaves it as any later pass
    // with these codes would, when the ring holds whole scans.
    const std::uint64_t count = last - first;
    const bool whole_scans = dma_.circular() && dma_.length() % len == 0;
    if (noisy || codes != last_codes_) unchanged_written_ = 0;
    last_codes_ = codes;
    if (!noisy && whole_scans && unchanged_written_ >= dma_.length()) {
        dma_.skip(count);
    } else if (!noisy) {
        dma_.deliver(count, [&](std::uint64_t k) {
            locate(k);
            const std::uint16_t code = codes[rank];
            step();
            return code;
        });
    } else {
        dma_.deliver(count, [&](std::uint64_t k) {
            locate(k);
            const auto code = static_cast<std::uint16_t>(draws[rank](first + k, scan) << shift);
            step();
            return code;
        });
    }
    const std::uint64_t final_rel = last - 1 - base_;
    data_ = noisy ? aligned(draws[final_rel % len](last - 1, scan_base_ + final_rel / len))
                  : codes[final_rel % len];
    if (!noisy) unchanged_written_ += count;
    // With no source to ask either, nothing will change until someone says so.
    settled_ = steady && whole_scans && unchanged_written_ >= dma_.length();
}

void Adc::sync() {
    if (running_) {
        const std::uint64_t total = completed_by(scheduler_.now());
        if (total > done_) {
            produce(done_, total);
            done_ = total;
            if (!continuous_ && done_ >= limit_) running_ = false;
        }
    }
    schedule();
}

void Adc::invalidate() {
    settled_ = false;
    codes_current_ = false;
    unchanged_written_ = 0;
    schedule();
}

void Adc::schedule() {
    Duration due = kNever;
    // Only the DMA makes the firmware see a conversion without asking for it.
    if (running_ && !settled_ && dma_taking() && (continuous_ || done_ < limit_))
        due = completion_of(done_);
    sampling_due_ = due;
}

void Adc::reset() {
    // Conversions are numbered over the whole run (the noise of each depends on its
    // number), so the count goes on; everything the registers set goes back.
    sync();
    running_ = false;
    continuous_ = false;
    sr_ = cr1_ = cr2_ = smpr1_ = smpr2_ = sqr1_ = sqr2_ = sqr3_ = 0;
    reset_calibration_done_.reset();
    calibration_done_.reset();
    length_ = 0;
    channels_ = {};
    inputs_ = {};
    finish_ = {};
    scan_ = Duration{0};
    data_ = 0;
    last_codes_ = {};
    unchanged_written_ = 0;
    settled_ = false;
    codes_current_ = false;
    schedule();
}

void Adc::clock_changed() {
    sync();
    if (running_) rebase();
}

void Adc::finish_calibration() {
    const Duration now = scheduler_.now();
    if (reset_calibration_done_ && now >= *reset_calibration_done_) {
        cr2_ &= ~CR2_RSTCAL;
        reset_calibration_done_.reset();
    }
    if (calibration_done_ && now >= *calibration_done_) {
        cr2_ &= ~CR2_CAL;
        calibration_done_.reset();
    }
}

std::uintptr_t Adc::read(std::uint32_t offset) {
    sync();
    finish_calibration();
    switch (offset) {
        case kSr: return sr_;
        case kCr1: return cr1_;
        case kCr2: return cr2_;
        case kSmpr1: return smpr1_;
        case kSmpr2: return smpr2_;
        case kSqr1: return sqr1_;
        case kSqr2: return sqr2_;
        case kSqr3: return sqr3_;
        case kDr: sr_ &= ~kEoc; return data_;
        default: faults_.unmodelled(*this, offset); return 0;
    }
}

void Adc::write(std::uint32_t offset, std::uintptr_t value) {
    sync();
    finish_calibration();
    const auto v = static_cast<std::uint32_t>(value);
    switch (offset) {
        case kSr: sr_ &= v | ~(kEoc | kStrt | 0x0Fu); break;  // flags clear by writing 0
        case kCr1:
            cr1_ = v & 0x00CFFFFFu;
            if (running_) rebase();
            break;
        case kCr2: {
            const std::uint32_t old = cr2_;
            // CAL and RSTCAL are set by software and cleared by hardware only.
            std::uint32_t next =
                (v & 0x00FE09FFu & ~(CR2_CAL | CR2_RSTCAL)) | (old & (CR2_CAL | CR2_RSTCAL));
            const bool powered = (old & CR2_ADON) != 0;
            const Duration clock = clocks_.adc_cycle();
            if ((v & CR2_RSTCAL) != 0 && reset_calibration_done_ == std::nullopt &&
                (old & CR2_RSTCAL) == 0) {
                next |= CR2_RSTCAL;
                reset_calibration_done_ = scheduler_.now() + clock * kResetCalibrationClocks;
            }
            if ((v & CR2_CAL) != 0 && (old & CR2_CAL) == 0) {
                if (!powered) {
                    faults_.raise_fault(
                        "ADC1 calibration started while the ADC is off: it would never end");
                    return;
                }
                next |= CR2_CAL;
                calibration_done_ = scheduler_.now() + clock * kCalibrationClocks;
            }
            cr2_ = next & ~CR2_SWSTART;  // SWSTART clears as soon as the conversion starts
            // Rewriting ADON alone while on starts a conversion; changing other bits
            // with it does not.
            const bool adon_trigger = powered && (v & CR2_ADON) != 0 &&
                                      (v & ~CR2_ADON & 0x00FE09FFu) == (old & ~CR2_ADON);
            const bool sw_trigger = (v & CR2_SWSTART) != 0 && (next & CR2_EXTTRIG) != 0 &&
                                    (next & CR2_EXTSEL) == kSwstartTrigger;
            if ((next & CR2_ADON) == 0) {
                stop();
            } else if (powered && (adon_trigger || sw_trigger)) {
                start();
            } else if (running_ && ((old ^ next) & CR2_CONT) != 0) {
                rebase();
            } else {
                map_inputs();
                invalidate();  // alignment, DMA and the sensors change what the ring receives
            }
            break;
        }
        case kSmpr1:
            smpr1_ = v & 0x00FFFFFFu;
            if (running_) rebase();
            break;
        case kSmpr2:
            smpr2_ = v & 0x3FFFFFFFu;
            if (running_) rebase();
            break;
        case kSqr1:
            sqr1_ = v & 0x00FFFFFFu;
            if (running_) rebase();
            break;
        case kSqr2:
            sqr2_ = v & 0x3FFFFFFFu;
            if (running_) rebase();
            break;
        case kSqr3:
            sqr3_ = v & 0x3FFFFFFFu;
            if (running_) rebase();
            break;
        case kDr: break;  // read-only
        default: faults_.unmodelled(*this, offset);
    }
}

}  // namespace sim
