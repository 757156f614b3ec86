#include "rcc.h"

#include <array>

#include "stm32f10x.h"

namespace sim {

using namespace rcc_bits;

namespace {
constexpr Duration kOscillator8MHz{9};  // HSI and the crystal: 8 MHz
constexpr std::array<int, 16> kAhbShift{0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
constexpr std::array<int, 8> kApbShift{0, 0, 0, 0, 1, 2, 3, 4};
constexpr std::array<int, 4> kAdcDivider{2, 4, 6, 8};
}  // namespace

Rcc::Rcc(const Scheduler& scheduler, FaultSink& faults, bool crystal_starts,
         Duration crystal_startup)
    : scheduler_(scheduler),
      faults_(faults),
      crystal_starts_(crystal_starts),
      crystal_startup_(crystal_startup) {}

std::optional<Duration> Rcc::next_change_of(std::uint32_t offset) const {
    // CR's ready flags set by themselves, and CFGR's SWS follows a switch asked
    // for before its source was ready once it is. The PLL's lock starts only once
    // its source is ready: that moment is a next change too.
    Duration next = Duration::max();
    if ((cr_ & CR_HSEON) != 0 && hse_ready_at_) next = std::min(next, *hse_ready_at_);
    if (pll_ready_at_) next = std::min(next, *pll_ready_at_);
    if (offset == 0x00) return next;
    if (offset == 0x04)
        return (cfgr_ & CFGR_SWS) != (cfgr_ & CFGR_SW) << 2 ? next : Duration::max();
    return Duration::max();
}

void Rcc::reset() {
    // CSR is reset by a power-on reset only (note_reset); BDCR lies in the backup
    // domain, which a system reset leaves alone.
    const Duration old_hclk = hclk_;
    cr_ = 0x00000083;  // HSI on and ready, HSITRIM 16
    cfgr_ = 0;
    cir_ = 0;
    apb2rstr_ = apb1rstr_ = 0;
    ahbenr_ = 0x14;  // SRAM and FLITF clocked
    apb2enr_ = apb1enr_ = 0;
    csr_ &= ~(kCsrLsion | kCsrLsirdy);
    hse_ready_at_.reset();
    pll_ready_at_.reset();
    sysclk_ = hclk_ = pclk1_ = pclk2_ = kOscillator8MHz;
    adc_ = kOscillator8MHz * 2;
    if (hclk_ != old_hclk && on_clock_change_) on_clock_change_(old_hclk);
}

void Rcc::note_reset(ResetSource source) {
    constexpr std::uint32_t kFlags =
        kCsrPinrstf | kCsrPorrstf | kCsrSftrstf | kCsrIwdgrstf | kCsrWwdgrstf | kCsrLpwrrstf;
    switch (source) {
        case ResetSource::PowerOn:
            csr_ = kCsrPorrstf | kCsrPinrstf;
            bdcr_ = 0;
            break;
        case ResetSource::Pin: csr_ |= kCsrPinrstf; break;
        case ResetSource::Software: csr_ |= kCsrSftrstf | kCsrPinrstf; break;
        case ResetSource::Watchdog: csr_ |= kCsrIwdgrstf | kCsrPinrstf; break;
    }
    csr_ &= kFlags | kCsrLsion | kCsrLsirdy;
}

bool Rcc::clock_enabled(Bus bus, int bit) const {
    const std::uint32_t reg = bus == Bus::AHB ? ahbenr_ : bus == Bus::APB1 ? apb1enr_ : apb2enr_;
    return (reg >> bit & 1u) != 0;
}

Duration Rcc::timer_cycle(Bus bus) const {
    const int field = bus == Bus::APB1 ? (cfgr_ >> 8 & 7) : (cfgr_ >> 11 & 7);
    const Duration pclk = bus == Bus::APB1 ? pclk1_ : pclk2_;
    return field < 4 ? pclk : pclk / 2;
}

Duration Rcc::pll_input() const {
    if ((cfgr_ & CFGR_PLLSRC) == 0) return kOscillator8MHz * 2;  // HSI / 2
    return (cfgr_ & CFGR_PLLXTPRE) != 0 ? kOscillator8MHz * 2 : kOscillator8MHz;
}

void Rcc::update() {
    const Duration now = scheduler_.now();
    if (hse_ready_at_ && now >= *hse_ready_at_) {
        cr_ |= CR_HSERDY;
        hse_ready_at_.reset();
    }
    if ((cr_ & CR_PLLON) != 0 && (cr_ & CR_PLLRDY) == 0 && !pll_ready_at_) {
        const bool source_ready = (cfgr_ & CFGR_PLLSRC) == 0 || (cr_ & CR_HSERDY) != 0;
        if (source_ready) pll_ready_at_ = now + kPllLock;
    }
    if (pll_ready_at_ && now >= *pll_ready_at_) {
        cr_ |= CR_PLLRDY;
        pll_ready_at_.reset();
    }
    // A switch asked for while its source was still starting completes once the
    // source is ready; here, at the first access to RCC after that moment.
    const std::uint32_t sw = cfgr_ & CFGR_SW;
    if ((cfgr_ & CFGR_SWS) != sw << 2 && source_ready(sw)) {
        cfgr_ = (cfgr_ & ~CFGR_SWS) | sw << 2;
        recompute_clocks();
    }
}

bool Rcc::source_ready(std::uint32_t sw) const {
    return sw == 0 || (sw == 1 && (cr_ & CR_HSERDY) != 0) || (sw == 2 && (cr_ & CR_PLLRDY) != 0);
}

std::uintptr_t Rcc::read(std::uint32_t offset) {
    update();
    switch (offset) {
        case 0x00: return cr_;
        case 0x04: return cfgr_;
        case 0x08: return cir_;
        case 0x0C: return apb2rstr_;
        case 0x10: return apb1rstr_;
        case 0x14: return ahbenr_;
        case 0x18: return apb2enr_;
        case 0x1C: return apb1enr_;
        case 0x20: return bdcr_;
        case 0x24: return csr_;
        default: faults_.unmodelled(*this, offset); return 0;
    }
}

void Rcc::write(std::uint32_t offset, std::uintptr_t value) {
    update();
    const auto v = static_cast<std::uint32_t>(value);
    switch (offset) {
        case 0x00: {
            const std::uint32_t old = cr_;
            std::uint32_t next = (cr_ & ~0x010D00F9u) | (v & 0x010D00F9u);
            next |= CR_HSION;  // the running HSI cannot be stopped in this model
            // Nor can a clock that runs the system, directly or through the PLL; the
            // PLL neither while it is selected to become the system clock.
            const std::uint32_t sws = (cfgr_ & CFGR_SWS) >> 2;
            if (sws == 1 || (sws == 2 && (cfgr_ & CFGR_PLLSRC) != 0)) next |= CR_HSEON;
            if (sws == 2 || (cfgr_ & CFGR_SW) == 2) next |= CR_PLLON;
            if ((next & CR_HSEON) == 0) {
                next &= ~CR_HSERDY;
                hse_ready_at_.reset();
            } else if ((old & CR_HSEON) == 0 && crystal_starts_) {
                hse_ready_at_ = scheduler_.now() + crystal_startup_;
            }
            if ((next & CR_PLLON) == 0) {
                next &= ~CR_PLLRDY;
                pll_ready_at_.reset();
            }
            cr_ = next;
            update();
            break;
        }
        case 0x04: {
            std::uint32_t next = (v & ~CFGR_SWS) | (cfgr_ & CFGR_SWS);
            // The switch completes at once when the chosen source is ready.
            const std::uint32_t sw = next & CFGR_SW;
            if (source_ready(sw)) next = (next & ~CFGR_SWS) | (sw << 2);
            cfgr_ = next;
            recompute_clocks();
            break;
        }
        case 0x08: cir_ = v & 0x00001F00u; break;
        case 0x0C: apb2rstr_ = v; break;
        case 0x10: apb1rstr_ = v; break;
        case 0x14: ahbenr_ = v; break;
        case 0x18: apb2enr_ = v; break;
        case 0x1C: apb1enr_ = v; break;
        case 0x20: bdcr_ = v; break;
        case 0x24:
            // The reset flags are read-only; RMVF clears them, LSION starts the LSI.
            if ((v & kCsrRmvf) != 0) csr_ &= kCsrLsion | kCsrLsirdy;
            csr_ = (csr_ & ~kCsrLsion) | (v & kCsrLsion);
            csr_ = (csr_ & kCsrLsion) != 0 ? csr_ | kCsrLsirdy : csr_ & ~kCsrLsirdy;
            break;
        default: faults_.unmodelled(*this, offset);
    }
}

void Rcc::recompute_clocks() {
    const Duration old_hclk = hclk_;
    switch ((cfgr_ & CFGR_SWS) >> 2) {
        case 2: {
            const int mul = std::min<int>(static_cast<int>((cfgr_ & CFGR_PLLMUL) >> 18) + 2, 16);
            const Duration input = pll_input();
            if (input.count() % mul != 0 || input / mul < Duration{1})
                faults_.raise_fault("PLL output above 72 MHz is outside what this part supports");
            sysclk_ = input / mul;
            break;
        }
        default: sysclk_ = kOscillator8MHz; break;
    }
    hclk_ = sysclk_ * (1 << kAhbShift[(cfgr_ & CFGR_HPRE) >> 4]);
    pclk1_ = hclk_ * (1 << kApbShift[(cfgr_ & CFGR_PPRE1) >> 8]);
    pclk2_ = hclk_ * (1 << kApbShift[(cfgr_ & CFGR_PPRE2) >> 11]);
    adc_ = pclk2_ * kAdcDivider[(cfgr_ & CFGR_ADCPRE) >> 14];
    if (pclk1_ < Duration{2}) faults_.raise_fault("APB1 clock above its 36 MHz limit");
    if (on_clock_change_) on_clock_change_(old_hclk);
}

std::uintptr_t Flash::read(std::uint32_t offset) { return offset == 0 ? acr_ : 0; }

void Flash::write(std::uint32_t offset, std::uintptr_t value) {
    if (offset == 0) {
        // The prefetch status bit follows the enable bit.
        const auto v = static_cast<std::uint32_t>(value) & 0x1Fu;
        acr_ = v | ((v & 0x10u) != 0 ? 0x20u : 0u);
    }
}

}  // namespace sim
