// A GPIO port: configuration registers, the output latch, input levels and a
// record of every level change of every pin.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device.h"
#include "fault_sink.h"
#include "scheduler.h"
#include "virtual_time.h"

namespace sim {

enum class Port : std::uint8_t { A, B, C };

struct PinId {
    Port port;
    int pin;
    friend bool operator==(const PinId&, const PinId&) = default;
    std::string name() const;  // "PB2"
};

// What a logic analyser on the pin would see.
enum class Level : char { Low = '0', High = '1', Z = 'z' };

enum class PinMode { Analog, InputFloating, InputPull, Output, AlternateOutput };

struct PinEvent {
    Duration time;
    PinId pin;
    Level level;
};

// The levels of the chip's pins, as something wired to one reads it.
class PinLevels {
public:
    PinLevels() = default;
    PinLevels(const PinLevels&) = delete;
    PinLevels& operator=(const PinLevels&) = delete;
    virtual Level level(PinId pin) const = 0;

protected:
    ~PinLevels() = default;
};

// Where a port reports every level change of its pins (the board's record,
// and through it the LCD, the keypad and the tools).
class PinRecorder {
public:
    PinRecorder() = default;
    PinRecorder(const PinRecorder&) = delete;
    PinRecorder& operator=(const PinRecorder&) = delete;
    virtual void record_pin(const PinEvent& event) = 0;

protected:
    ~PinRecorder() = default;
};

class Gpio final : public Device {
public:
    Gpio(const Scheduler& scheduler, FaultSink& faults, PinRecorder& recorder, Port port)
        : scheduler_(scheduler), faults_(faults), recorder_(recorder), port_(port) {}

    std::string_view name() const override;
    std::uintptr_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uintptr_t value) override;
    void reset() override;

    PinMode mode(int pin) const;
    // Config nibble (CNF:MODE) of the pin as the reference manual numbers it.
    unsigned config(int pin) const {
        return (pin < 8 ? crl_ >> (pin * 4) : crh_ >> ((pin - 8) * 4)) & 0xFu;
    }
    bool latch(int pin) const { return (odr_ >> pin & 1u) != 0; }
    Level level(int pin) const { return levels_[pin]; }
    Port port() const { return port_; }

    // Something outside the chip driving input pins (a key closing a matrix
    // contact); nullopt leaves the pin to its pull resistor. `pins` (bit n: pin n)
    // are the only ones it can drive: the others are never asked, as every IDR
    // read and every change of the port looks at each of its pins.
    using ExternalDrive = std::function<std::optional<Level>(int pin)>;
    void set_external_drive(ExternalDrive drive, std::uint16_t pins = 0xFFFF);
    // The level a peripheral puts on an alternate-function output.
    using AlternateLevel = std::function<Level(int pin)>;
    void set_alternate_level(AlternateLevel level);
    // Re-read external and alternate levels after they changed.
    void refresh();

private:
    Level compute_level(int pin) const;
    std::optional<Level> external_level(int pin) const;
    std::uint32_t input_register() const;

    const Scheduler& scheduler_;
    FaultSink& faults_;
    PinRecorder& recorder_;
    Port port_;
    std::uint32_t crl_ = 0x44444444;
    std::uint32_t crh_ = 0x44444444;
    std::uint32_t odr_ = 0;
    std::uint32_t lckr_ = 0;
    std::array<Level, 16> levels_{Level::Z, Level::Z, Level::Z, Level::Z, Level::Z, Level::Z,
                                  Level::Z, Level::Z, Level::Z, Level::Z, Level::Z, Level::Z,
                                  Level::Z, Level::Z, Level::Z, Level::Z};
    ExternalDrive external_;
    std::uint16_t external_pins_ = 0;
    AlternateLevel alternate_;
};

}  // namespace sim
