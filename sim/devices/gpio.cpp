/*
 * Works out the level on each pin of a port from its configuration nibble, the output latch, and
 * the external and alternate-function drives. Register writes that can change a level, reset, and
 * a change of either drive end in refresh, which compares the computed levels with levels_ and
 * reports the differences to the recorder. A read of the input register computes the levels afresh
 * and records nothing.
 */
#include "gpio.h"

namespace sim {

std::string PinId::name() const {
    return std::string("P") + static_cast<char>('A' + static_cast<int>(port)) + std::to_string(pin);
}

std::string_view Gpio::name() const {
    switch (port_) {
        case Port::A: return "GPIOA";
        case Port::B: return "GPIOB";
        default: return "GPIOC";
    }
}

PinMode Gpio::mode(int pin) const {
    const unsigned nibble = config(pin);
    // The low two bits are MODE: nonzero means output, and bit 3 then picks the alternate
    // function. With MODE 0 the upper two bits pick the kind of input. So 0x4 is a floating input
    // and 0xB an alternate output.
    if ((nibble & 3u) != 0) return (nibble & 8u) != 0 ? PinMode::AlternateOutput : PinMode::Output;
    switch (nibble >> 2) {
        case 0: return PinMode::Analog;
        case 1: return PinMode::InputFloating;
        default: return PinMode::InputPull;
    }
}

std::optional<Level> Gpio::external_level(int pin) const {
    // The mask is tested first, and it is 0 whenever external_ is empty, so an empty function is
    // never called.
    return (external_pins_ >> pin & 1u) != 0 ? external_(pin) : std::nullopt;
}

Level Gpio::compute_level(int pin) const {
    const PinMode m = mode(pin);
    switch (m) {
        case PinMode::Output:
        case PinMode::AlternateOutput: {
            const Level driven = m == PinMode::Output ? (latch(pin) ? Level::High : Level::Low)
                                 : alternate_         ? alternate_(pin)
                                                      : Level::Z;
            // Open drain (CNF0 set) has only the N-MOS: a 1 lets go of the pin.
            if (driven == Level::High && (config(pin) & 4u) != 0)
                return external_level(pin).value_or(Level::Z);
            return driven;
        }
        case PinMode::InputPull:
            // The output latch chooses the pull direction, 1 for up and 0 for down; an external
            // drive overrides it.
            return external_level(pin).value_or(latch(pin) ? Level::High : Level::Low);
        case PinMode::InputFloating: return external_level(pin).value_or(Level::Z);
        default: return Level::Z;  // analogue: the digital input is off
    }
}

void Gpio::reset() {
    crl_ = crh_ = 0x44444444;  // every pin a floating input
    odr_ = 0;
    lckr_ = 0;
    refresh();
}

void Gpio::refresh() {
    for (int pin = 0; pin < 16; ++pin) {
        const Level now = compute_level(pin);
        if (now != levels_[pin]) {
            // Stored before the report, so a recorder that asks level() from the callback sees
            // this pin's new value; higher-numbered pins still show their old one.
            levels_[pin] = now;
            recorder_.record_pin({scheduler_.now(), PinId{port_, pin}, now});
        }
    }
}

std::uint32_t Gpio::input_register() const {
    std::uint32_t idr = 0;
    for (int pin = 0; pin < 16; ++pin) {
        // The Schmitt trigger is off in analogue mode, whose level is Z; a floating
        // pin reads low here.
        if (compute_level(pin) == Level::High) idr |= 1u << pin;
    }
    return idr;
}

std::uintptr_t Gpio::read(std::uint32_t offset) {
    switch (offset) {
        case 0x00: return crl_;
        case 0x04: return crh_;
        case 0x08: return input_register();
        case 0x0C: return odr_;
        case 0x10:
        case 0x14: return 0;  // BSRR and BRR are write-only
        case 0x18: return lckr_;
        default: faults_.unmodelled(*this, offset); return 0;
    }
}

void Gpio::write(std::uint32_t offset, std::uintptr_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    switch (offset) {
        case 0x00: crl_ = v; break;
        case 0x04: crh_ = v; break;
        case 0x08: return;  // IDR is read-only
        case 0x0C: odr_ = v & 0xFFFFu; break;
        // A pin named by both halves is set: the set half has priority.
        case 0x10: odr_ = (odr_ & ~(v >> 16)) | (v & 0xFFFFu); break;
        case 0x14: odr_ &= ~(v & 0xFFFFu); break;
        case 0x18: lckr_ = v; break;
        default: faults_.unmodelled(*this, offset); return;
    }
    refresh();
}

void Gpio::set_external_drive(ExternalDrive drive, std::uint16_t pins) {
    external_ = std::move(drive);
    // Tests external_, as drive has been moved from by now.
    external_pins_ = external_ ? pins : 0;
    refresh();
}

void Gpio::set_alternate_level(AlternateLevel level) {
    alternate_ = std::move(level);
    refresh();
}

}  // namespace sim
