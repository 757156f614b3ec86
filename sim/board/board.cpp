#include "board.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "arm_core.h"
#include "host_core.h"
#include "host_image_abi.h"
#include "image_kind.h"
#include "netlist.h"
#include "screen.h"
#include "stm32f10x.h"

namespace sim {

namespace {

// What each ADC channel converts, as the netlist wires the analogue lines.
AdcChannelInputs adc_channel_inputs() {
    AdcChannelInputs channels{};
    for (const netlist::AnalogLine& line : netlist::kAnalogLines)
        channels.at(static_cast<std::size_t>(line.adc_channel)) = line.input;
    return channels;
}
}  // namespace

std::string format_time(Duration d) {
    char text[48];
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    std::snprintf(text, sizeof text, "%lld.%06lld s", static_cast<long long>(us / 1'000'000),
                  static_cast<long long>(us % 1'000'000));
    return text;
}

Board::Board(BoardOptions options)
    : options_(options),
      rcc_(scheduler_, *this, options.crystal_starts, options.crystal_startup),
      scs_(scheduler_, *this, rcc_, InterruptLine{*this, Nvic::kSysTick}, *this),
      gpioa_(scheduler_, *this, *this, Port::A),
      gpiob_(scheduler_, *this, *this, Port::B),
      gpioc_(scheduler_, *this, *this, Port::C),
      usart1_(scheduler_, *this, rcc_, options.serial_stalls_at),
      dma1_(*this, *this),
      adc1_(scheduler_, *this, rcc_, analog_, dma1_, adc_channel_inputs()),
      tim2_(scheduler_, *this, rcc_, "TIM2", Bus::APB1),
      tim3_(scheduler_, *this, rcc_, "TIM3", Bus::APB1),
      bay0_(bay0_params(), [this] { return scheduler_.now(); }),
      bay1_(bay1_params(), [this] { return scheduler_.now(); }),
      // The LCD's data/command line sits on SPI2's MISO pin, which the SPI leaves
      // to the port as the link only sends.
      spi2_(scheduler_, *this, rcc_, *this, "SPI2", netlist::kLcd.data_command),
      lcd_(*this, *this, spi2_,
           LcdPins{netlist::kLcd.data_command, netlist::kLcd.reset, netlist::kLcd.enable}) {
    scheduler_.attach({rcc_, scs_, {&tim2_, &tim3_}, iwdg_, adc1_, bus_});
    // The wiring between the parts: the clock tree to what counts on it, the ADC
    // to its DMA channel, the pins to the keypad and the LCD that watch them.
    rcc_.on_clock_change([this](Duration old_hclk) { clock_changed(old_hclk); });
    dma1_.connect(adc1_);
    add_pin_listener([this](const PinEvent& e) { keypad_.pin_changed(e); });
    // The address map, and the enable bit of each device's clock in the RCC's
    // AHBENR, APB1ENR or APB2ENR.
    using Gate = SystemBus::ClockGate;
    bus_.map(RCC_BASE, 0x400, rcc_, std::nullopt);
    bus_.map(FLASH_R_BASE, 0x400, flash_, std::nullopt);
    bus_.map(SCS_BASE, 0x1000, scs_, std::nullopt);
    bus_.map(GPIOA_BASE, 0x400, gpioa_, Gate{Bus::APB2, 2});
    bus_.map(GPIOB_BASE, 0x400, gpiob_, Gate{Bus::APB2, 3});
    bus_.map(GPIOC_BASE, 0x400, gpioc_, Gate{Bus::APB2, 4});
    bus_.map(USART1_BASE, 0x400, usart1_, Gate{Bus::APB2, 14});
    bus_.map(ADC1_BASE, 0x400, adc1_, Gate{Bus::APB2, 9});
    bus_.map(DMA1_BASE, 0x400, dma1_, Gate{Bus::AHB, 0});
    bus_.map(TIM2_BASE, 0x400, tim2_, Gate{Bus::APB1, 0});
    bus_.map(TIM3_BASE, 0x400, tim3_, Gate{Bus::APB1, 1});
    bus_.map(SPI2_BASE, 0x400, spi2_, Gate{Bus::APB1, 14});
    bus_.map(IWDG_BASE, 0x400, iwdg_, std::nullopt);  // on the LSI, outside the RCC's gates
    // The PWM outputs' pins show what their timer channels drive.
    for (const Port port : {Port::A, Port::B, Port::C}) {
        gpio(port).set_alternate_level([this, port](int pin) {
            const auto out = netlist::pwm_on(PinId{port, pin});
            return out ? pwm_timer(out->timer).output_level(out->channel) : Level::Z;
        });
    }
    for (const netlist::PwmOutput& out : netlist::kPwmOutputs) {
        pwm_timer(out.timer).add_duty_listener([this, out](int channel, const DutyEvent&) {
            if (channel == out.channel) gpio(out.pin.port).refresh();
        });
    }
    connect_bays();
    add_pin_listener([this](const PinEvent& e) { lcd_.pin_changed(e); });
    const std::string path = options_.image.empty() ? HostImage::default_path() : options_.image;
    if (image_kind(path) == ImageKind::Arm) {
        auto arm = std::make_unique<ArmCore>(*this, ElfImage::load(path));
        arm_ = arm.get();
        core_ = std::move(arm);
    } else {
        core_ = std::make_unique<HostCore>(*this, path);
    }
    screen_glyphs_ = read_glyphs(*core_);
    scheduler_.reschedule();
}

Board::~Board() = default;

std::optional<std::uint32_t> Board::debugger_read(std::uint32_t address, std::string* unmodelled) {
    std::optional<std::string> name = bus_.register_name(address);
    if (!name) return std::nullopt;
    const std::optional<std::string> before = fault_;
    const std::uint32_t value = read(address);
    if (fault_ == before) return value;
    fault_ = before;
    if (unmodelled != nullptr) *unmodelled = std::move(*name);
    return 0;
}

bool Board::debugger_write(std::uint32_t address, std::uint32_t value) {
    if (!bus_.register_name(address)) return false;
    const std::optional<std::string> before = fault_;
    debugger_access_ = true;
    write(address, value);
    debugger_access_ = false;
    if (fault_ == before) return true;
    fault_ = before;
    return false;
}

bool Board::write_memory(std::uintptr_t address, const void* data, std::size_t size) {
    return core_->write_memory(address, data, size);
}

void Board::raise(int exception) { core_->raise(exception); }

void Board::record_fault(const std::string& message) {
    if (!fault_) fault_ = message + " (at " + format_time(now()) + ")";
}

void Board::clock_changed(Duration old_hclk) {
    // Wait states the flash needs: none up to 24 MHz, one up to 48, two above.
    const int needed = rcc_.sysclk_hz() > 48'000'000 ? 2 : rcc_.sysclk_hz() > 24'000'000 ? 1 : 0;
    if (rcc_.running_on_pll() && flash_.latency() < needed) {
        raise_fault("flash latency of " + std::to_string(flash_.latency()) +
                    " wait states is too low for a " +
                    std::to_string(rcc_.sysclk_hz() / 1'000'000) + " MHz system clock");
    }
    scs_.clock_changed(old_hclk);
    tim2_.clock_changed();
    tim3_.clock_changed();
    adc1_.clock_changed();
}

void Board::raise_fault(const std::string& message) {
    record_fault(message);
    if (!core_->request_stop()) throw FirmwareFault(*fault_);
}

void Board::reset_devices(ResetSource source) {
    resets_.push_back({now(), source});
    reset_chip(source);
}

void Board::reset_chip(ResetSource source) {
    update_bays();
    // The clocks first (back on the internal oscillator), then the outputs, so
    // that the stages are off before the pins float.
    rcc_.reset();
    flash_.reset();
    scs_.reset();
    iwdg_.reset();
    for (Timer* tim : {&tim2_, &tim3_}) tim->reset();
    for (Gpio* port : {&gpioa_, &gpiob_, &gpioc_}) port->reset();
    usart1_.reset();
    spi2_.reset();
    dma1_.reset();
    adc1_.reset();
    rcc_.note_reset(source);
    scheduler_.reschedule();
}

void Board::system_reset(ResetSource source) {
    if (source == ResetSource::Watchdog) watchdog_resets_.push_back(now());
    reset_devices(source);
    // Inside a run, on the ARM core, or from a debugger's write between runs, the
    // image starts again (inside a run the core stops at once, the ARM core at
    // the end of its block).
    if (running_ || debugger_access_ || !core_->image_called_from_host()) {
        restart_pending_ = true;
        if (running_) stop();
        return;
    }
    // The message is in place before the call ends: a temporary passed down from
    // inside the image, which is never resumed, would never be destroyed.
    if (!fault_) {
        fault_ =
            std::string(
                source == ResetSource::Watchdog
                    ? "the independent watchdog reset the chip: the main loop stopped reloading it"
                    : "the image reset the chip through AIRCR") +
            " while the host called into the image (at " + format_time(now()) + ")";
    }
    raise_fault(*fault_);
}

void Board::reset(ResetSource source) {
    reset_devices(source);
    restart_pending_ = true;
}

void Board::power_cycle(Duration off) {
    reset_chip(ResetSource::PowerOn);
    lcd_.power_off();
    restart_pending_ = true;
    clear_ram_ = true;
    power_on_at_ = now() + off;
}

void Board::restart_image() {
    restart_pending_ = false;
    // A poll the image was in before the reset is not one it is in now.
    scheduler_.forget_polls();
    if (clear_ram_) core_->clear_memory();
    core_->reset();
    clear_ram_ = false;
}

void Board::record_pin(const PinEvent& event) {
    pin_history_.push_back(event);
    for (const auto& listener : pin_listeners_) listener(event);
}

void Board::forget_history() {
    pin_history_.clear();
    tim2_.forget_history();
    tim3_.forget_history();
    keypad_.forget_scan_times();
    lcd_.clear_log();
}

void Board::add_pin_listener(std::function<void(const PinEvent&)> listener) {
    pin_listeners_.push_back(std::move(listener));
}

RunEnd Board::run_for(Duration duration) {
    if (fault_) return RunEnd::Faulted;
    const Duration deadline = now() + duration;
    scheduler_.set_deadline(deadline);
    running_ = true;
    while (!fault_) {
        if (power_on_at_) {
            // The chip is unpowered: only the bays see the time pass.
            if (deadline < *power_on_at_) {
                scheduler_.power_off_until(deadline);
                update_bays();
                break;
            }
            scheduler_.power_off_until(*power_on_at_);
            power_on_at_.reset();
            update_bays();
            resets_.push_back({now(), ResetSource::PowerOn});
        }
        if (restart_pending_) restart_image();
        scheduler_.reschedule();
        core_->run();
        // A reset during the run: the image starts again and the run goes on.
        if (!restart_pending_ || now() >= deadline || scheduler_.condition_met()) break;
    }
    running_ = false;
    scheduler_.clear_deadline();
    scheduler_.reschedule();
    return fault_ ? RunEnd::Faulted : RunEnd::TimeUp;
}

bool Board::run_until(const std::function<bool()>& done, Duration timeout) {
    if (fault_) return false;
    if (done()) return true;
    scheduler_.watch(&done);
    run_for(timeout);
    const bool met = scheduler_.condition_met();
    scheduler_.watch(nullptr);
    return met || (!fault_ && done());
}

}  // namespace sim
