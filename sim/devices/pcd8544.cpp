/*
 * Decodes the bytes the SPI delivers into display memory, addressing state and display mode, and
 * reports protocol faults. receive splits each frame into bytes, drops those the control lines
 * rule out and passes the others to take, which logs them and either writes memory or runs
 * command. pin_changed and receive share the line levels and the time of the last reset or enable
 * edge, so both must see events in step with the SPI. lit combines memory, mode and power state
 * into what is seen.
 */
#include "pcd8544.h"

#include <cstdio>

namespace sim {

namespace {

std::uint8_t reverse_bits(std::uint8_t b) {
    std::uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r = static_cast<std::uint8_t>(r | ((b >> i & 1u) << (7 - i)));
    return r;
}

std::string hex(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

}  // namespace

Pcd8544::Pcd8544(FaultSink& faults, const PinLevels& levels, Spi& spi, LcdPins pins)
    : faults_(faults),
      spi_(spi),
      pins_(pins),
      data_command_(levels.level(pins.data_command)),
      reset_(levels.level(pins.reset)),
      enable_(levels.level(pins.enable)) {
    // Display memory is undefined at power-on: a fixed pseudo-random pattern, the
    // same on every run, shows whatever the image leaves uncleared.
    std::uint32_t state = 0x5110u;
    for (auto& byte : ram_) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    spi_.set_receiver([this](const SpiFrame& frame) { receive(frame); });
}

void Pcd8544::fault(const std::string& message) { faults_.raise_fault("PCD8544: " + message); }

void Pcd8544::changed() {
    ++changes_;
    for (const auto& listener : change_listeners_) listener();
}

bool Pcd8544::lit(int x, int y) const {
    if (power_down_ || in_reset()) return false;
    switch (mode_) {
        case Mode::Blank: return false;
        case Mode::Normal: return pixel(x, y);
        case Mode::AllOn: return true;
        case Mode::Inverse: return !pixel(x, y);
    }
    return false;
}

void Pcd8544::pin_changed(const PinEvent& event) {
    const bool dc = event.pin == pins_.data_command;
    const bool res = event.pin == pins_.reset;
    const bool sce = event.pin == pins_.enable;
    if (!dc && !res && !sce) return;
    // Frames that ended before this change were clocked in with the old levels.
    spi_.sync();
    const auto& on_wire = spi_.shifting();
    if (dc) {
        // The line matters only while the chip is enabled and out of reset. A change exactly at
        // the byte's start is not during it, hence the strict comparison below.
        const bool taken = enable_ == Level::Low && reset_ == Level::High;
        if (taken && on_wire && on_wire->start < event.time) {
            data_command_ = event.level;
            fault("the data/command line (" + pins_.data_command.name() + ") changed while byte " +
                  hex(on_wire->value) + " was on the wire; its eighth bit decides command or data");
            return;
        }
        data_command_ = event.level;
        return;
    }
    // receive compares this time with each byte's start, so that a byte the edge cut into is
    // dropped even if the lines are back in order when it ends.
    control_changed_ = event.time;
    if (res) {
        const bool falling = reset_ != Level::Low && event.level == Level::Low;
        reset_ = event.level;
        if (falling) reset_state();
    } else {
        enable_ = event.level;
    }
}

// The state the datasheet gives after a reset pulse; display memory keeps its
// contents.
void Pcd8544::reset_state() {
    power_down_ = true;
    extended_ = false;
    vertical_ = false;
    mode_ = Mode::Blank;
    vop_ = tc_ = bias_ = 0;
    x_ = y_ = 0;
    changed();
}

void Pcd8544::receive(const SpiFrame& frame) {
    const int bytes = frame.bits / 8;
    for (int i = 0; i < bytes; ++i) {
        // The high byte is taken first: a 16-bit 0x1234 sent MSB first gives 0x12 at the frame's
        // start and 0x34 eight bit times later.
        const Duration start = frame.start + frame.bit_time * (8 * i);
        const Duration end = start + frame.bit_time * 8;
        auto value = static_cast<std::uint8_t>(frame.value >> (8 * (bytes - 1 - i)));
        if (frame.lsb_first) value = reverse_bits(value);
        // Chip enable high, or a reset, during any part of the byte: the serial
        // interface drops it, as the controller does.
        if (enable_ != Level::Low || reset_ != Level::High || control_changed_ > start) {
            ++ignored_;
            continue;
        }
        // These checks follow the drop test, so bytes sent while the chip is not enabled raise no
        // fault.
        if (frame.mode == 1 || frame.mode == 2)
            fault("SPI mode " + std::to_string(frame.mode) +
                  " changes data on the rising clock edge, where the controller samples it");
        if (1.0 / seconds(frame.bit_time) > kMaxClockHz)
            fault("serial clock of " + std::to_string(1.0 / seconds(frame.bit_time) / 1e6) +
                  " MHz is above the controller's 4 MHz");
        take(value, data_command_ == Level::High, end);
    }
}

void Pcd8544::take(std::uint8_t byte, bool data, Duration at) {
    log_.push_back(LcdByte{byte, data, at});
    if (!data) {
        command(byte);
        return;
    }
    auto& cell = ram_[static_cast<std::size_t>(y_ * kColumns + x_)];
    // Listeners hear only of a real change, but the address moves on either way.
    if (cell != byte) {
        cell = byte;
        changed();
    }
    // Vertical addressing runs down the banks before the next column; otherwise the columns run
    // first. Both wrap from column 83, bank 5 to 0, 0.
    if (vertical_) {
        if (++y_ == kBanks) {
            y_ = 0;
            if (++x_ == kColumns) x_ = 0;
        }
    } else if (++x_ == kColumns) {
        x_ = 0;
        if (++y_ == kBanks) y_ = 0;
    }
}

void Pcd8544::command(std::uint8_t b) {
    if (b == 0x00) return;  // no operation
    // Tested before extended_ is, as this is the way into and out of the extended set. It rewrites
    // all three flags: 0x21 selects the extended set, and also powers up and sets horizontal
    // addressing.
    if ((b & 0xF8) == 0x20) {
        const bool was_down = power_down_;
        power_down_ = (b & 0x04) != 0;
        vertical_ = (b & 0x02) != 0;
        extended_ = (b & 0x01) != 0;
        if (power_down_ != was_down) changed();
        return;
    }
    if (!extended_) {
        if ((b & 0xFA) == 0x08) {
            static constexpr Mode modes[] = {Mode::Blank, Mode::AllOn, Mode::Normal, Mode::Inverse};
            // Bit 2 moves to bit 1 and joins bit 0: 0x0C gives index 2, Normal, and 0x0D gives 3,
            // Inverse.
            const Mode mode = modes[(b >> 1 & 2) | (b & 1)];
            if (mode != mode_) {
                mode_ = mode;
                changed();
            }
            return;
        }
        if ((b & 0xF8) == 0x40) {
            if ((b & 7) >= kBanks)
                fault("set Y address " + std::to_string(b & 7) + " is past bank 5 (" + hex(b) +
                      ")");
            y_ = b & 7;
            return;
        }
        if ((b & 0x80) != 0) {
            if ((b & 0x7F) >= kColumns)
                fault("set X address " + std::to_string(b & 0x7F) + " is past column 83 (" +
                      hex(b) + ")");
            x_ = b & 0x7F;
            return;
        }
        fault("reserved basic instruction " + hex(b));
        return;
    }
    // The three settings below do not enter into lit, so changed() is not called for them.
    if ((b & 0xFC) == 0x04) {
        tc_ = b & 3;
        return;
    }
    if ((b & 0xF8) == 0x10) {
        bias_ = b & 7;
        return;
    }
    if ((b & 0x80) != 0) {
        vop_ = b & 0x7F;
        return;
    }
    fault("reserved extended instruction " + hex(b));
}

std::string Pcd8544::block_text() const {
    std::string out = "┌";
    for (int x = 0; x < kWidth; ++x) out += "─";
    out += "┐\n";
    // One character covers two pixel rows, y above and y + 1 below, so kHeight has to be even.
    for (int y = 0; y < kHeight; y += 2) {
        out += "│";
        for (int x = 0; x < kWidth; ++x) {
            const bool top = lit(x, y);
            const bool bottom = lit(x, y + 1);
            out += top && bottom ? "█" : top ? "▀" : bottom ? "▄" : " ";
        }
        out += "│\n";
    }
    out += "└";
    for (int x = 0; x < kWidth; ++x) out += "─";
    out += "┘\n";
    return out;
}

}  // namespace sim
